#!/usr/bin/python3
"""How close imported SoundFont presets sound to Debian's fluidsynth playing the same
font (a benchmark, not a test; figures are as measured in one run).

    python3 bench/import/fidelity.py [--build DIR] [--fonts FONT...] [--presets B:P,...]
                                     [--quick] [--jobs N] [--json OUT] [--keep DIR] [--as-the-text]
    python3 bench/import/fidelity.py --report OUT.json     (the tables again)

For every preset of each font (default: FluidR3 GM, TimGM6mb, MuseScore General):
1. hearthwood-import FONT --all-presets -o DIR (once per font);
2. one MIDI file per preset: three keys within the preset's range at velocities 50
   and 110, and velocities 30, 80 and 127 on the middle key (each note held HOLD
   seconds, then GAP seconds of release), rendered by hearthwood-render and by
   fluidsynth (reverb and chorus off, float WAV, same rate, samples loaded when a
   preset is chosen: SF3 fonts are not decoded whole every run); drum kits (bank 128)
   are played on channel 10 in both;
3. per note: (a) spectral envelope: third-octave band levels (25 Hz - 20 kHz) over
   the note's first second (faded out over its last 100 ms), each relative to its
   own loudest band (floor -60 dB),
   mean absolute difference in dB; (b) level over time: RMS in 50 ms frames over
   the note and its release, relative to each render's peak frame (floor -60 dB),
   mean absolute difference in dB over the frames where either sounds; (c) velocity
   response: the level steps 30->50->80->110->127 on the middle key, mean absolute
   difference of the steps from fluidsynth's in dB; also the preset's balance: its
   level against fluidsynth's, less the font's median of that offset.
A preset is "within 3 dB" when its (a) and (b) means both are at most 3 dB.
Flags (from the font's own generators) say what a preset uses, to find where a figure
comes from:
  atten   zones set initialAttenuation (imported at 0.4 x the value, as fluidsynth and
          the EMU hardware play it)
  filter  initialFilterFc or LFO/envelope-to-filter is set
  modenv  modulation envelope to pitch or filter
  lfo     modulation or vibrato LFO depths set
  mods    the preset or its instruments carry their own modulators
  volenv  volume envelope delay, hold or key scaling (keynumToVolEnvHold/Decay) set
Where fluidsynth departs from the SoundFont 2.04 text the importer follows the text:
the default velocity-to-filter modulator lowers the cutoff by 2400 x (1 - velocity/127)
cents at every velocity, where fluidsynth gates it off below velocity 64. Expect the
velocity-50 notes' upper bands to be darker than fluidsynth's (the report gives the
spectral figure by velocity for this reason). With --as-the-text, fluidsynth plays
through its library (libfluidsynth, by ctypes) with that default modulator as the
text gives it (its velocity switch removed), so that what is left is what differs;
presets that give fluidsynth's gated form of that modulator their own amount (FluidR3
does, often 0) replace the default with it in both players and play as before.
"""
import argparse
import concurrent.futures
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
from scipy.io import wavfile

warnings.filterwarnings("ignore", category=wavfile.WavFileWarning)  # JUCE's extra chunks

FONTS = ["/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/TimGM6mb.sf2",
         "/usr/share/sounds/sf3/MuseScore_General_Full.sf3"]
RATE = 44100
HOLD = 1.5
GAP = 1.0
FLOOR = -60.0
VELOCITY_SERIES = [30, 50, 80, 110, 127]
PAIR_VELOCITIES = [50, 110]


# ---------------------------------------------------------------- SoundFont reading
def read_presets(path):
    """(bank, program, name, keys covered, flags) of every preset, from the pdta chunk."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"sfbk":
        raise ValueError("not a SoundFont")
    chunks = {}
    pos = 12
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        if cid == b"LIST" and data[pos + 8:pos + 12] == b"pdta":
            sub = pos + 12
            while sub + 8 <= pos + 8 + size:
                sid, ssize = data[sub:sub + 4], struct.unpack_from("<I", data, sub + 4)[0]
                chunks[sid.decode()] = data[sub + 8:sub + 8 + ssize]
                sub += 8 + ssize + (ssize & 1)
        pos += 8 + size + (size & 1)

    def records(name, fmt):
        size = struct.calcsize(fmt)
        raw = chunks[name]
        return [struct.unpack_from(fmt, raw, i) for i in range(0, len(raw) - size + 1, size)]

    phdr = records("phdr", "<20sHHHIII")
    pbag = records("pbag", "<HH")
    pmod = records("pmod", "<HHhHH")
    pgen = records("pgen", "<HH")
    inst = records("inst", "<20sH")
    ibag = records("ibag", "<HH")
    imod = records("imod", "<HHhHH")
    igen = records("igen", "<HH")

    def zones(bags, gens, first, last):
        out = []
        for b in range(first, last):
            g0, g1 = bags[b][0], bags[b + 1][0]
            out.append({(gens[g][0]): gens[g][1] for g in range(g0, g1)})
        return out

    def signed(v):
        return v - 65536 if v >= 32768 else v

    # Velocity to cutoff with the velocity switch as its amount source: fluidsynth's own
    # form of the default, which fonts give (often at amount 0) to replace it.
    def gated_cutoff(bags, mods, first, last):
        return any(m[0] == 0x0102 and m[1] == 8 and m[3] == 0x0D02 and m[4] == 0
                   for b in range(first, last) for m in mods[bags[b][1]:bags[b + 1][1]])

    presets = []
    for i in range(len(phdr) - 1):
        name, program, bank, bag, _, _, _ = phdr[i]
        name = name.split(b"\0")[0].decode("latin-1").strip()
        flags = set()
        keys = set()
        gated = gated_cutoff(pbag, pmod, bag, phdr[i + 1][3])
        pz = zones(pbag, pgen, bag, phdr[i + 1][3])
        if any(pbag[b][1] != pbag[b + 1][1] for b in range(bag, phdr[i + 1][3])):
            flags.add("mods")
        for z in pz:
            if 41 not in z:
                continue
            plo, phi = (z[43] & 0xFF, z[43] >> 8) if 43 in z else (0, 127)
            n = z[41]
            iz = zones(ibag, igen, inst[n][1], inst[n + 1][1])
            if any(ibag[b][1] != ibag[b + 1][1] for b in range(inst[n][1], inst[n + 1][1])):
                flags.add("mods")
            gated = gated or gated_cutoff(ibag, imod, inst[n][1], inst[n + 1][1])
            glob = iz[0] if iz and 53 not in iz[0] else {}
            for zz in iz:
                if 53 not in zz:
                    continue
                merged = dict(glob)
                merged.update(zz)
                lo, hi = (merged[43] & 0xFF, merged[43] >> 8) if 43 in merged else (0, 127)
                keys.update(range(max(lo, plo), min(hi, phi) + 1))
                both = dict(merged)
                for k, v in z.items():
                    if k in (41, 43, 44):
                        continue
                    both[k] = signed(both.get(k, 0)) + signed(v) if k in both else v
                if signed(both.get(48, 0)) != 0:
                    flags.add("atten")
                if (8 in both and signed(both[8]) < 13500) or signed(both.get(10, 0)) or signed(both.get(11, 0)):
                    flags.add("filter")
                if signed(both.get(7, 0)) or signed(both.get(11, 0)):
                    flags.add("modenv")
                if signed(both.get(5, 0)) or signed(both.get(6, 0)) or signed(both.get(13, 0)):
                    flags.add("lfo")
                if any(signed(both.get(g, 0)) not in (0, -12000) for g in (33, 35)) or signed(both.get(39, 0)) or \
                        signed(both.get(40, 0)):
                    flags.add("volenv")
        presets.append({"bank": bank, "program": program, "name": name, "keys": sorted(keys),
                        "flags": sorted(flags), "gated_cutoff": gated})
    presets.sort(key=lambda p: (p["bank"], p["program"]))
    return presets


# ---------------------------------------------------------------- MIDI writing
def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def write_midi(path, notes, channel, bank=None, program=None):
    """Format 0, 480 ticks a quarter at 120 bpm (960 ticks a second)."""
    tps = 960
    events = []
    if bank is not None:
        events.append((0, bytes([0xB0 | channel, 0, bank & 0x7F])))
        events.append((0, bytes([0xB0 | channel, 32, 0])))
    if program is not None:
        events.append((0, bytes([0xC0 | channel, program])))
    for i, (key, vel) in enumerate(notes):
        on = int(round((0.1 + i * (HOLD + GAP)) * tps))
        events.append((on, bytes([0x90 | channel, key, vel])))
        events.append((on + int(HOLD * tps), bytes([0x80 | channel, key, 0])))
    end = int(round((0.1 + len(notes) * (HOLD + GAP)) * tps))
    events.sort(key=lambda e: e[0])
    track = bytearray(b"\x00\xff\x51\x03\x07\xa1\x20")  # 500000 us a quarter
    now = 0
    for t, msg in events:
        track += vlq(t - now) + msg
        now = t
    track += vlq(end - now) + b"\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480))
        f.write(b"MTrk" + struct.pack(">I", len(track)) + track)


def note_start(i):
    return 0.1 + i * (HOLD + GAP)


# ---------------------------------------------------------------- analysis
def band_edges():
    centres = [10 ** (n / 10) for n in range(14, 44)]
    return [(c * 10 ** -0.05, c * 10 ** 0.05) for c in centres if c * 10 ** 0.05 < RATE / 2]


BANDS = band_edges()


def db(x):
    return 10 * np.log10(np.maximum(x, 1e-20))


def note_segment(power, i, rate, length):
    a = int(note_start(i) * rate)
    seg = power[a:a + int(length * rate)]
    if len(seg) < int(length * rate):
        seg = np.pad(seg, (0, int(length * rate) - len(seg)))
    return seg


def spectrum_bands(mono, rate):
    # The second ends with a raised-cosine fade over its last 100 ms: cut off square, a
    # note still sounding would spread a step's spectrum (6 dB an octave, its level
    # set by where in its period the cut falls) over every band above it, which for a
    # pure tone outweighs the tone's own spectrum there.
    fade = int(0.1 * rate)
    mono = mono.copy()
    mono[-fade:] *= 0.5 * (1 + np.cos(np.pi * np.arange(1, fade + 1) / fade))
    power = np.abs(np.fft.rfft(mono)) ** 2
    freqs = np.fft.rfftfreq(len(mono), 1 / rate)
    levels = np.array([power[(freqs >= lo) & (freqs < hi)].sum() for lo, hi in BANDS])
    rel = db(levels) - db(levels.max())
    return np.maximum(rel, FLOOR)


def analyse_file(path, count):
    rate, x = wavfile.read(path)
    x = x.astype(np.float64)
    if x.ndim == 1:
        x = x[:, None]
    mono = x.mean(axis=1)
    power = (x ** 2).mean(axis=1)
    frame = int(0.05 * rate)
    out = []
    for i in range(count):
        a = int(note_start(i) * rate)
        first = mono[a:a + rate]
        if len(first) < rate:
            first = np.pad(first, (0, rate - len(first)))
        seg = note_segment(power, i, rate, HOLD + GAP)
        frames = seg[:len(seg) // frame * frame].reshape(-1, frame).mean(axis=1)
        env = db(frames)
        peak = env.max()
        out.append({"bands": spectrum_bands(first, rate), "env": np.maximum(env - peak, FLOOR),
                    "level": float(db(seg[:rate].mean())), "peak": float(peak)})
    return out


# ---------------------------------------------------------------- one preset
def choose_keys(preset):
    keys = preset["keys"]
    if not keys:
        return []
    if preset["bank"] == 128:
        chosen = [k for k in (36, 38, 42) if k in keys]
        extra = [keys[int(q * (len(keys) - 1))] for q in (0.5, 0.25, 0.75, 0.0, 1.0)]
        for k in extra:
            if len(chosen) < 3 and k not in chosen:
                chosen.append(k)
        return sorted(chosen)
    middle = [k for k in keys if 36 <= k <= 96] or keys
    chosen = []
    for q in (0.2, 0.5, 0.8):
        k = middle[int(round(q * (len(middle) - 1)))]
        if k not in chosen:
            chosen.append(k)
    return chosen


def measure_preset(ctx, preset, kse):
    keys = choose_keys(preset)
    if not keys:
        return {"error": "no keys"}
    mid = keys[len(keys) // 2]
    notes = [(k, v) for k in keys for v in PAIR_VELOCITIES]
    notes += [(mid, v) for v in VELOCITY_SERIES if v not in PAIR_VELOCITIES]
    drum = preset["bank"] == 128
    channel = 9 if drum else 0
    tag = "%03d-%03d" % (preset["bank"], preset["program"])
    work = ctx["work"]
    ours_mid = os.path.join(work, tag + "-ours.mid")
    theirs_mid = os.path.join(work, tag + "-fluid.mid")
    write_midi(ours_mid, notes, channel)
    write_midi(theirs_mid, notes, channel, bank=None if drum else preset["bank"], program=preset["program"])
    ours_wav = os.path.join(work, tag + "-ours.wav")
    theirs_wav = os.path.join(work, tag + "-fluid.wav")
    nice = ["nice", "-n", "10"]
    r = subprocess.run(nice + [ctx["render"], "-i", kse, "-m", ours_mid, "-o", ours_wav, "-r", str(RATE), "-d", "32f",
                               "-t", "0.5"], capture_output=True, text=True)
    if r.returncode != 0:
        return {"error": "render: " + (r.stderr.strip().splitlines() or ["exit %d" % r.returncode])[-1]}
    # A preset that gives fluidsynth's gated velocity-to-cutoff modulator its own amount
    # replaces the default with it in both players: fluidsynth plays it as it is.
    if ctx["as_the_text"] and not preset["gated_cutoff"]:
        command = [sys.executable, os.path.abspath(__file__), "--render-as-the-text", ctx["font"], theirs_mid, theirs_wav]
    else:
        command = ["fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-g", "0.5", "-r", str(RATE),
                   "-o", "synth.sample-rate=%d" % RATE, "-o", "synth.dynamic-sample-loading=1", "-F", theirs_wav, "-T", "wav",
                   "-O", "float", ctx["font"], theirs_mid]
    r = subprocess.run(nice + command, capture_output=True, text=True)
    if r.returncode != 0:
        return {"error": "fluidsynth exit %d" % r.returncode}
    ours = analyse_file(ours_wav, len(notes))
    theirs = analyse_file(theirs_wav, len(notes))
    if not ctx["keep"]:
        for p in (ours_wav, theirs_wav, ours_mid, theirs_mid):
            os.remove(p)
    silent_ours = [notes[i] for i, n in enumerate(ours) if n["peak"] < -100]
    silent_theirs = [notes[i] for i, n in enumerate(theirs) if n["peak"] < -100]
    spectral, envelope = [], []
    for i in range(len(keys) * len(PAIR_VELOCITIES)):
        if notes[i] in silent_ours or notes[i] in silent_theirs:
            continue
        spectral.append(float(np.abs(ours[i]["bands"] - theirs[i]["bands"]).mean()))
        sounding = (ours[i]["env"] > FLOOR) | (theirs[i]["env"] > FLOOR)
        envelope.append(float(np.abs(ours[i]["env"] - theirs[i]["env"])[sounding].mean()) if sounding.any() else 0.0)
    order = {v: notes.index((mid, v)) for v in VELOCITY_SERIES}
    lo = [ours[order[v]]["level"] for v in VELOCITY_SERIES]
    lt = [theirs[order[v]]["level"] for v in VELOCITY_SERIES]
    steps_ours = np.diff(lo)
    steps_theirs = np.diff(lt)
    velocity = float(np.abs(steps_ours - steps_theirs).mean()) if min(lo + lt) > -100 else None
    offset = ours[order[110]]["level"] - theirs[order[110]]["level"] if min(lo[3], lt[3]) > -100 else None
    return {"keys": keys, "spectral_db": float(np.mean(spectral)) if spectral else None,
            "envelope_db": float(np.mean(envelope)) if envelope else None,
            "spectral_per_note": spectral, "envelope_per_note": envelope,
            "velocity_step_db": velocity, "steps_ours": [round(float(s), 2) for s in steps_ours],
            "steps_fluidsynth": [round(float(s), 2) for s in steps_theirs], "offset_db": offset,
            "silent_ours": silent_ours, "silent_fluidsynth": silent_theirs}


# ---------------------------------------------------------------- one font
def run_font(args, font, importer, render):
    name = os.path.basename(font)
    print("== %s" % font, flush=True)
    if not os.path.exists(font):
        print("   missing, skipped")
        return {"font": font, "error": "missing"}
    presets = all_presets = read_presets(font)
    if args.presets:
        wanted = {tuple(int(x) for x in p.split(":")) for p in args.presets.split(",")}
        presets = [p for p in presets if (p["bank"], p["program"]) in wanted]
    if args.quick:
        presets = [p for i, p in enumerate(presets) if i % 4 == 0 or p["bank"] == 128]
    work = tempfile.mkdtemp(prefix="hw-fidelity-", dir=args.keep or None)
    kse_dir = os.path.join(work, "kse")
    t0 = time.time()
    chosen = [] if len(presets) > 20 else presets
    skipped = {}
    if chosen:
        made = {}
        for p in chosen:
            out = os.path.join(kse_dir, "%d-%d.kse" % (p["bank"], p["program"]))
            os.makedirs(kse_dir, exist_ok=True)
            r = subprocess.run(["nice", "-n", "10", importer, font, "--preset", "%d:%d" % (p["bank"], p["program"]),
                                "-o", out], capture_output=True, text=True)
            if r.returncode == 0:
                made[(p["bank"], p["program"])] = out
            else:
                print("   import %d:%d failed: %s" % (p["bank"], p["program"], r.stderr.strip().splitlines()[-1]))
        stderr = ""
    else:
        r = subprocess.run(["nice", "-n", "10", importer, font, "--all-presets", "-o", kse_dir], capture_output=True,
                           text=True)
        stderr = r.stderr
        if r.returncode != 0:
            message = (r.stderr.strip().splitlines() or ["exit %d" % r.returncode])[-1]
            print("   our importer cannot read it: %s" % message)
            shutil.rmtree(work, ignore_errors=True)
            return {"font": font, "error": "import: " + message}
        # "wrote PATH (...)" lines come in bank, program order; skipped presets are
        # named in the warnings, so match by the names the importer gives.
        written = [line.split("wrote ", 1)[1].rsplit(" (", 1)[0] for line in r.stdout.splitlines() if " wrote " in line]
        made, skipped = match_written(all_presets, written, r.stderr)
        made = {k: v for k, v in made.items() if v is not None}
    import_seconds = time.time() - t0
    warnings = [line.split("warning: ", 1)[1] for line in stderr.splitlines() if "warning: " in line]
    ctx = {"work": work, "font": font, "render": render, "keep": bool(args.keep), "as_the_text": args.as_the_text}
    results = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {}
        for p in presets:
            key = (p["bank"], p["program"])
            if key not in made:
                results[key] = {"error": "not imported: " + skipped.get(key, "no file written")}
                continue
            futures[pool.submit(measure_preset, ctx, p, made[key])] = key
        for n, f in enumerate(concurrent.futures.as_completed(futures)):
            try:
                results[futures[f]] = f.result()
            except Exception as e:  # a figure that cannot be made is reported, not fatal
                results[futures[f]] = {"error": "%s: %s" % (type(e).__name__, e)}
            if sys.stderr.isatty():
                print("\r   %d/%d" % (n + 1, len(futures)), end="", file=sys.stderr, flush=True)
    if sys.stderr.isatty():
        print(file=sys.stderr)
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    rows = []
    for p in presets:
        res = dict(results[(p["bank"], p["program"])])
        res.update({"bank": p["bank"], "program": p["program"], "name": p["name"], "flags": p["flags"]})
        rows.append(res)
    offsets = [r["offset_db"] for r in rows if r.get("offset_db") is not None]
    median = float(np.median(offsets)) if offsets else 0.0
    for r in rows:
        if r.get("offset_db") is not None:
            r["balance_db"] = r["offset_db"] - median
    report = summarise(name, rows, median, import_seconds, time.time() - t0, warnings)
    return {"font": font, "presets": rows, "summary": report, "import_warnings": warnings}


def match_written(presets, written, stderr):
    """Preset -> instrument file: the importer writes them in bank, program order and
    names the presets it skips; a skipped preset maps to the reason."""
    skipped = {}
    for m in re.finditer(r"preset skipped: .*?preset (\d+):(\d+) \(.*?\) (.*)", stderr):
        skipped[(int(m.group(1)), int(m.group(2)))] = m.group(3)
    kept = [p for p in presets if (p["bank"], p["program"]) not in skipped]
    made = {(p["bank"], p["program"]): w for p, w in zip(kept, written)}
    if len(kept) != len(written):
        print("   %d presets kept by the importer but %d files written: matching by order is unsure" % (
            len(kept), len(written)))
    made.update({k: None for k in skipped})
    return made, skipped


def fmt(v, digits=1):
    return "-" if v is None else ("%.*f" % (digits, v))


def summarise(name, rows, median, import_seconds, seconds, warnings):
    measured = [r for r in rows if r.get("spectral_db") is not None and r.get("envelope_db") is not None]
    failed = [r for r in rows if "error" in r]
    spectral = [r["spectral_db"] for r in measured]
    envelope = [r["envelope_db"] for r in measured]
    velocity = [r["velocity_step_db"] for r in measured if r.get("velocity_step_db") is not None]
    balance = [abs(r["balance_db"]) for r in measured if r.get("balance_db") is not None]
    within = [r for r in measured if max(r["spectral_db"], r["envelope_db"]) <= 3.0]
    summary = {
        "presets": len(rows), "measured": len(measured), "failed": len(failed),
        "spectral_mean_db": float(np.mean(spectral)) if spectral else None,
        "envelope_mean_db": float(np.mean(envelope)) if envelope else None,
        "velocity_step_mean_db": float(np.mean(velocity)) if velocity else None,
        "balance_mean_abs_db": float(np.mean(balance)) if balance else None,
        "level_offset_median_db": median, "within_3db": len(within),
        "import_seconds": import_seconds, "seconds": seconds,
    }
    print("   %d presets, %d measured, %d failed; import %.0f s, whole font %.0f s" % (
        len(rows), len(measured), len(failed), import_seconds, seconds))
    print("   mean difference: spectral %s dB, level over time %s dB, velocity steps %s dB, balance %s dB" % (
        fmt(summary["spectral_mean_db"], 2), fmt(summary["envelope_mean_db"], 2),
        fmt(summary["velocity_step_mean_db"], 2), fmt(summary["balance_mean_abs_db"], 2)))
    by_velocity = {v: [r["spectral_per_note"][i] for r in measured if len(r["spectral_per_note"]) == 6
                       for i in range(PAIR_VELOCITIES.index(v), 6, len(PAIR_VELOCITIES))] for v in PAIR_VELOCITIES}
    if all(by_velocity.values()):
        summary.update({"spectral_mean_db_velocity_%d" % v: float(np.mean(x)) for v, x in by_velocity.items()})
        print("   spectral by velocity (the default velocity-to-filter modulator shows at 50): %s" % ", ".join(
            "%d: %.2f dB" % (v, np.mean(x)) for v, x in by_velocity.items()))
    print("   within 3 dB (spectral and level over time): %d of %d measured" % (len(within), len(measured)))
    print("   our level against fluidsynth (-g 0.5), median over presets: %+.1f dB" % median)
    flagged = {}
    for r in measured:
        for f in r["flags"]:
            flagged.setdefault(f, []).append(max(r["spectral_db"], r["envelope_db"]))
    for f, v in sorted(flagged.items()):
        print("   flag %-6s %3d presets, mean worse figure %.1f dB" % (f, len(v), np.mean(v)))
    worst = sorted(measured, key=lambda r: -max(r["spectral_db"], r["envelope_db"]))[:10]
    print("   worst 10:  bank:prog name                  spectral  level  vel.step balance  flags")
    for r in worst:
        print("   %13s %-22s %8s %6s %8s %7s  %s" % (
            "%d:%d" % (r["bank"], r["program"]), r["name"][:22], fmt(r["spectral_db"]), fmt(r["envelope_db"]),
            fmt(r.get("velocity_step_db")), fmt(r.get("balance_db")), ",".join(r["flags"])))
    for r in failed:
        print("   failed %d:%d %s: %s" % (r["bank"], r["program"], r["name"], r["error"]))
    silent = [r for r in measured if r.get("silent_ours") or r.get("silent_fluidsynth")]
    for r in silent:
        print("   silent notes %d:%d %s: ours %s, fluidsynth %s" % (
            r["bank"], r["program"], r["name"], r["silent_ours"], r["silent_fluidsynth"]))
    if warnings:
        print("   importer warnings: %d kinds (first: %s)" % (len(warnings), warnings[0]))
    sys.stdout.flush()
    return summary


def report_again(path):
    with open(path) as f:
        everything = json.load(f)
    for entry in everything:
        print("== %s" % entry["font"])
        if "presets" not in entry:
            print("   %s" % entry.get("error"))
            continue
        flags = {(p["bank"], p["program"]): p["flags"] for p in read_presets(entry["font"])}
        for r in entry["presets"]:
            r["flags"] = flags.get((r["bank"], r["program"]), r["flags"])
        s = entry["summary"]
        summarise(os.path.basename(entry["font"]), entry["presets"], s["level_offset_median_db"], s["import_seconds"],
                  s["seconds"], entry.get("import_warnings", []))
    return 0


# ---------------------------------------------------------------- fluidsynth as the text
def render_as_the_text(font, midi, wav):
    """fluidsynth's own renderer, as its command line runs it (-ni -R 0 -C 0 -g 0.5, float
    WAV), with the default velocity-to-filter modulator of the SoundFont 2.04 text in
    place of fluidsynth's gated one."""
    import ctypes
    lib = ctypes.CDLL("libfluidsynth.so.3")
    for name, restype in (("new_fluid_settings", ctypes.c_void_p), ("new_fluid_synth", ctypes.c_void_p),
                          ("new_fluid_player", ctypes.c_void_p), ("new_fluid_file_renderer", ctypes.c_void_p),
                          ("new_fluid_mod", ctypes.c_void_p)):
        getattr(lib, name).restype = restype
    for name in ("new_fluid_synth", "new_fluid_player", "new_fluid_file_renderer", "delete_fluid_settings",
                 "delete_fluid_synth", "delete_fluid_player", "delete_fluid_file_renderer", "delete_fluid_mod",
                 "fluid_player_play", "fluid_player_get_status", "fluid_file_renderer_process_block"):
        getattr(lib, name).argtypes = [ctypes.c_void_p]
    lib.fluid_mod_set_source1.argtypes = lib.fluid_mod_set_source2.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    lib.fluid_mod_set_dest.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.fluid_mod_set_amount.argtypes = [ctypes.c_void_p, ctypes.c_double]
    lib.fluid_synth_add_default_mod.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
    lib.fluid_synth_remove_default_mod.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.fluid_synth_sfload.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.fluid_player_add.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.fluid_settings_setint.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.fluid_settings_setnum.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_double]
    lib.fluid_settings_setstr.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]

    settings = lib.new_fluid_settings()
    for key, value in (("synth.reverb.active", 0), ("synth.chorus.active", 0), ("synth.dynamic-sample-loading", 1),
                       ("synth.lock-memory", 0)):
        if lib.fluid_settings_setint(settings, key.encode(), value) != 0:
            sys.exit("fluidsynth setting %s refused" % key)
    for key, value in (("synth.gain", 0.5), ("synth.sample-rate", float(RATE))):
        if lib.fluid_settings_setnum(settings, key.encode(), value) != 0:
            sys.exit("fluidsynth setting %s refused" % key)
    for key, value in (("audio.file.name", wav), ("audio.file.type", "wav"), ("audio.file.format", "float"),
                       ("player.timing-source", "sample")):
        if lib.fluid_settings_setstr(settings, key.encode(), value.encode()) != 0:
            sys.exit("fluidsynth setting %s refused" % key)
    synth = lib.new_fluid_synth(settings)
    # Flags: negative 1, switch 12; sources: velocity 2; destination initialFilterFc 8.
    gated = lib.new_fluid_mod()
    lib.fluid_mod_set_source1(gated, 2, 1)
    lib.fluid_mod_set_source2(gated, 2, 12)
    lib.fluid_mod_set_dest(gated, 8)
    lib.fluid_mod_set_amount(gated, -2400.0)
    text = lib.new_fluid_mod()
    lib.fluid_mod_set_source1(text, 2, 1)
    lib.fluid_mod_set_source2(text, 0, 0)
    lib.fluid_mod_set_dest(text, 8)
    lib.fluid_mod_set_amount(text, -2400.0)
    if lib.fluid_synth_remove_default_mod(synth, gated) != 0 or lib.fluid_synth_add_default_mod(synth, text, 1) != 0:
        sys.exit("fluidsynth's default modulators cannot be changed")
    if lib.fluid_synth_sfload(synth, font.encode(), 1) < 0:
        sys.exit("fluidsynth cannot load %s" % font)
    player = lib.new_fluid_player(synth)
    lib.fluid_player_add(player, midi.encode())
    renderer = lib.new_fluid_file_renderer(synth)
    if not renderer:
        sys.exit("fluidsynth cannot write %s" % wav)
    lib.fluid_player_play(player)
    while lib.fluid_player_get_status(player) == 1:  # playing
        if lib.fluid_file_renderer_process_block(renderer) != 0:
            break
    lib.delete_fluid_file_renderer(renderer)
    lib.delete_fluid_player(player)
    lib.delete_fluid_mod(gated)
    lib.delete_fluid_mod(text)
    lib.delete_fluid_synth(synth)
    lib.delete_fluid_settings(settings)
    return 0


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--render-as-the-text":
        return render_as_the_text(*sys.argv[2:])
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--fonts", nargs="+", default=FONTS)
    ap.add_argument("--presets", help="B:P,B:P,... only these presets")
    ap.add_argument("--quick", action="store_true", help="every fourth melodic preset and the drum kits")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--json", help="write every figure to this file")
    ap.add_argument("--keep", help="keep the imported presets, MIDI and WAV files below this folder")
    ap.add_argument("--report", help="print the tables again from a JSON this script wrote (flags read afresh)")
    ap.add_argument("--as-the-text", action="store_true",
                    help="fluidsynth with the SoundFont 2.04 text's default velocity-to-filter modulator")
    args = ap.parse_args()
    if args.report:
        return report_again(args.report)
    build = os.path.abspath(args.build)
    importer = os.path.join(build, "tools/import/hearthwood-import")
    render = os.path.join(build, "tools/render/hearthwood-render")
    for program in (importer, render):
        if not os.access(program, os.X_OK):
            sys.exit("missing %s: build the tree first (scripts/build.sh %s)" % (program, build))
    if shutil.which("fluidsynth") is None:
        sys.exit("missing fluidsynth (Debian package fluidsynth)")
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    print("notes: 3 keys x velocities %s held %.1f s + %.1f s release; velocity steps %s; %d Hz; jobs %d" % (
        PAIR_VELOCITIES, HOLD, GAP, VELOCITY_SERIES, RATE, args.jobs))
    everything = []
    for font in args.fonts:
        everything.append(run_font(args, os.path.abspath(font), importer, render))
        if args.json:  # after every font, so that a long run leaves what it measured
            with open(args.json, "w") as f:
                json.dump(everything, f, indent=1, default=lambda o: o.tolist() if hasattr(o, "tolist") else str(o))
    return 0


if __name__ == "__main__":
    sys.exit(main())
