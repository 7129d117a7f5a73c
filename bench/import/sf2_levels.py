#!/usr/bin/env python3
"""Levels of imported SoundFont presets beside Debian's fluidsynth at its defaults
(gain 0.2, reverb and chorus off): a spot check, not a test.

    python3 bench/import/sf2_levels.py [BUILD_DIR] [--font FILE] [--preset BANK:PROGRAM ...]

For each preset (default: the GM piano 0:0 and a few others) it imports the preset,
renders the dense phrase of import_bench_tool (every key held) and single notes at
velocities 50 and 110 with both, and prints the peak level of the dense phrase
(dBFS: what headroom is left) and each render's level difference between the two
velocities (the velocity response).
"""
import math
import os
import struct
import subprocess
import sys
import tempfile

RATE = 48000


def read_wav(path):
    """Samples (all channels interleaved) of a 32-bit float or 16-bit WAV file."""
    data = open(path, "rb").read()
    at, fmt, samples = 12, None, []
    while at + 8 <= len(data):
        cid, size = struct.unpack_from("<4sI", data, at)
        body = data[at + 8:at + 8 + size]
        if cid == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", body)
        elif cid == b"data" and fmt is not None:
            bits = fmt[5]
            if fmt[0] == 3 or (fmt[0] == 0xFFFE and bits == 32):
                samples = struct.unpack("<%df" % (len(body) // 4), body)
            elif bits == 16:
                samples = [s / 32768.0 for s in struct.unpack("<%dh" % (len(body) // 2), body)]
        at += 8 + size + (size & 1)
    return samples


def peak_db(samples):
    peak = max((abs(s) for s in samples), default=0.0)
    return 20 * math.log10(peak) if peak > 0 else -math.inf


def rms_db(samples):
    if not samples:
        return -math.inf
    mean = sum(s * s for s in samples) / len(samples)
    return 10 * math.log10(mean) if mean > 0 else -math.inf


def midi_file(events, ticks=480):
    """A format 0 file of (tick, bytes) events at 120 bpm."""
    track, last = b"", 0
    for tick, message in sorted(events, key=lambda e: e[0]):
        delta, out = tick - last, []
        last = tick
        out.append(delta & 0x7F)
        delta >>= 7
        while delta:
            out.insert(0, 0x80 | (delta & 0x7F))
            delta >>= 7
        track += bytes(out) + message
    track += b"\x00\xff\x2f\x00"
    return (b"MThd" + struct.pack(">IHHH", 6, 0, 1, ticks) + b"MTrk" + struct.pack(">I", len(track)) + track)


def main():
    args = sys.argv[1:]
    font = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
    presets = []
    if "--font" in args:
        i = args.index("--font")
        font = args[i + 1]
        del args[i:i + 2]
    while "--preset" in args:
        i = args.index("--preset")
        presets.append(args[i + 1])
        del args[i:i + 2]
    presets = presets or ["0:0", "0:38", "0:121", "0:118"]
    build = os.path.abspath(args[0] if args else "build")
    importer = os.path.join(build, "tools/import/hearthwood-import")
    render = os.path.join(build, "tools/render/hearthwood-render")
    tool = os.path.join(build, "bench/import/import_bench_tool")
    for program in (importer, render, tool):
        if not os.access(program, os.X_OK):
            sys.exit("missing %s: build the tree first (scripts/build.sh %s)" % (program, build))

    with tempfile.TemporaryDirectory(prefix="hw-sf2-levels-") as work:
        subprocess.run([tool, "phrases", work], check=True, stdout=subprocess.DEVNULL)
        dense = os.path.join(work, "dense.mid")
        # One note (key 60) at velocity 50, then at 110, two seconds apart.
        soft_loud = os.path.join(work, "velocities.mid")
        events = []
        for n, velocity in enumerate((50, 110)):
            events.append((n * 1920, bytes([0x90, 60, velocity])))
            events.append((n * 1920 + 960, bytes([0x80, 60, 0])))
        open(soft_loud, "wb").write(midi_file(events))

        print("preset   dense peak dBFS (ours / fluidsynth)   velocity 110 - 50 dB (ours / fluidsynth)")
        for preset in presets:
            bank, program = preset.split(":")
            kse = os.path.join(work, "p.kse")
            subprocess.run([importer, font, "--preset", preset, "--polyphony", "256", "-o", kse], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # fluidsynth plays the preset on channel 1 by a program change first.
            select = os.path.join(work, "select-%s.mid" % preset.replace(":", "-"))

            def with_program(midi_path, out_path):
                """The file with a bank select and program change at the start of each track."""
                data = open(midi_path, "rb").read()
                out, at = data[:14], 14
                prefix = bytes([0x00, 0xB0, 0x00, int(bank) & 0x7F, 0x00, 0xC0, int(program)])
                while at + 8 <= len(data):
                    cid, length = data[at:at + 4], struct.unpack_from(">I", data, at + 4)[0]
                    body = data[at + 8:at + 8 + length]
                    if cid == b"MTrk":
                        body = prefix + body
                    out += cid + struct.pack(">I", len(body)) + body
                    at += 8 + length
                open(out_path, "wb").write(out)

            results = []
            for midi in (dense, soft_loud):
                ours_wav, theirs_wav = os.path.join(work, "ours.wav"), os.path.join(work, "theirs.wav")
                subprocess.run([render, "-i", kse, "-m", midi, "-o", ours_wav, "-r", str(RATE), "-d", "32f"], check=True,
                               stdout=subprocess.DEVNULL)
                with_program(midi, select)
                subprocess.run(["fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-r", str(RATE),
                                "-o", "synth.polyphony=512", "-F", theirs_wav, "-T", "wav", "-O", "float", font, select],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                results.append((read_wav(ours_wav), read_wav(theirs_wav)))
            (dense_ours, dense_theirs), (vel_ours, vel_theirs) = results

            def velocity_step(samples):
                half = RATE * 2 * 2  # two seconds of stereo
                return rms_db(samples[half:half + RATE * 2]) - rms_db(samples[:RATE * 2])

            print("%-8s %8.1f / %-8.1f                      %6.1f / %-6.1f" % (
                preset, peak_db(dense_ours), peak_db(dense_theirs), velocity_step(vel_ours), velocity_step(vel_theirs)))


if __name__ == "__main__":
    main()
