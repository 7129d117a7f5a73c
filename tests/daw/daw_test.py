#!/usr/bin/env python3
"""Plays Hearthwood in a real DAW: Debian's Ardour 7, headless (ardour7-lua with the
"None (Dummy)" backend), in each plug-in format (LV2, VST3, VST 2.4).

The plug-ins are taken from a home folder where they are installed as a user would
have them (~/.lv2, ~/.vst3, ~/.vst, the instrument library in
~/.local/share/Hearthwood/Instruments: scripts/daw-test.sh prepares it). For each
format the test

  1. creates a session with one MIDI track on the plug-in (found and instantiated),
     and writes a MIDI region with the phrase into it;
  2. opens it and exports (the export has sound; the three formats export the same);
  3. opens it, sets "Gain" to -12 dB through the host, exports, saves: the level moves
     by -12 dB less the gain the host read before (the host showed what played);
  4. opens that, reads "Gain" back (-12 dB), exports (to the bit what was exported
     before saving), changes the program to the second instrument of the library
     (for LV2: applies its preset, from the presets bundle hearthwood-lv2-presets
     wrote for the library), reads "Gain" back (that instrument's own gain),
     exports, sets "Gain" to -20 dB and saves;
  5. opens that, reads "Gain" back (-20 dB) and exports: the level moves by -20 dB
     less what the host read after the program change; opened once more, the
     session exports the same to the bit.

"Gain" is read back from the plug-in and from the host's control. An LV2 plug-in's
parameters are properties: the host cannot ask the plug-in for one, and Ardour 7.3
keeps the values the plug-in reports (patch:Set) in its property table without
moving the control that its editor and Lua show, which stays at the value the host
set last. For LV2 the plug-in's value is read from its state (saved by the host with
the session at the moment of reading) and the control's value is only reported when it differs:
that is the host's known limitation, not a failure.

Each step is one run of Ardour under gdb. Ardour 7.3's headless sessions crash now
and then on their own (heap corruption in the export's channel teardown, ports
registered twice): a crash whose backtrace has no frame in the plug-in is retried
(at most --retries times); one with a frame in the plug-in fails the test.
"""

import argparse
import array
import glob
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "install"))
from preset_states import decode_state  # noqa: E402  the plug-in's state encoding
SAMPLE_RATE = 48000
ARDOUR_TICKS_PER_BEAT = 1920
SESSION_TEMPO_BPM = 120.0  # a new Ardour session's tempo
GAIN_RANGE_DB = (-60.0, 6.0)  # the "Gain" parameter: -60 ... +6 dB, linear
LEVEL_TOLERANCE_DB = 0.5
VELOCITY_SCALE = 0.6
READBACK_TOLERANCE_DB = 0.05
GAIN_RECORD_OFFSET = 48  # gainDb (float) in the instrument record (format/Records.h)

# A backtrace frame in the plug-in: code from one of its binaries, or (in a build with
# debug information) from one of its source folders. Session paths in the arguments
# of Ardour's own frames do not count.
PLUGIN_FRAME = re.compile(r"\bfrom \S*/(lib)?Hearthwood\.so\b|\bat \S*/(engine|processor|gui)/\S+:\d+")

FORMATS = {
    # name: (Ardour plug-in type, how the host's value maps to dB)
    "LV2": ("LV2", "dB"),
    "VST3": ("VST3", "normalised"),
    "VST2": ("LXVST", "normalised"),
}


class Failure(Exception):
    pass


# ------------------------------------------------------------------------------------
# Standard MIDI File and WAV helpers

def read_vlq(body, pos):
    """A variable-length quantity of a Standard MIDI File at `pos`: its value and the
    position after it."""
    value = 0
    while True:
        byte = body[pos]
        pos += 1
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            return value, pos


def midi_length_beats(path):
    """Length in quarter notes of the longest track of a Standard MIDI File."""
    data = open(path, "rb").read()
    if data[:4] != b"MThd":
        raise Failure(f"{path} is not a Standard MIDI File")
    _, _, division = struct.unpack(">HHH", data[8:14])
    if division & 0x8000:
        raise Failure(f"{path} uses SMPTE time")

    longest, pos = 0, 8 + struct.unpack(">I", data[4:8])[0]
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack(">I", data[pos + 4:pos + 8])[0]
        body, pos = data[pos + 8:pos + 8 + size], pos + 8 + size
        if tag != b"MTrk":
            continue
        at, ticks, status = 0, 0, 0
        while at < len(body):
            delta, at = read_vlq(body, at)
            ticks += delta
            byte = body[at]
            if byte == 0xFF:
                length, at = read_vlq(body, at + 2)
                at += length
            elif byte in (0xF0, 0xF7):
                length, at = read_vlq(body, at + 1)
                at += length
            else:
                if byte & 0x80:
                    status = byte
                    at += 1
                at += 1 if (status & 0xF0) in (0xC0, 0xD0) else 2
        longest = max(longest, ticks)
    return longest / division


def phrase_for_host(data, controller, velocity_scale):
    """The Standard MIDI File `data` without its events of one controller number (all
    channels) and with note-on velocities scaled; every event is written out with its
    own status byte."""
    def vlq_write(value):
        out = [value & 0x7F]
        value >>= 7
        while value:
            out.append(0x80 | (value & 0x7F))
            value >>= 7
        return bytes(reversed(out))

    header_size = struct.unpack(">I", data[4:8])[0]
    out, pos = bytearray(data[:8 + header_size]), 8 + header_size
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack(">I", data[pos + 4:pos + 8])[0]
        body, pos = data[pos + 8:pos + 8 + size], pos + 8 + size
        if tag != b"MTrk":
            out += data[pos - 8 - size:pos]
            continue
        track, at, pending, status = bytearray(), 0, 0, 0
        while at < len(body):
            delta, at = read_vlq(body, at)
            pending += delta
            start = at
            if body[at] == 0xFF:
                length, at = read_vlq(body, at + 2)
                at += length
                event = body[start:at]
            elif body[at] in (0xF0, 0xF7):
                length, at = read_vlq(body, at + 1)
                at += length
                event = body[start:at]
            else:
                if body[at] & 0x80:
                    status = body[at]
                    at += 1
                size_of_data = 1 if (status & 0xF0) in (0xC0, 0xD0) else 2
                event = bytes([status]) + body[at:at + size_of_data]
                at += size_of_data
                if (status & 0xF0) == 0xB0 and event[1] == controller:
                    continue
                if (status & 0xF0) == 0x90 and event[2] > 0:
                    event = event[:2] + bytes([max(1, round(event[2] * velocity_scale))])
            track += vlq_write(pending) + event
            pending = 0
        out += b"MTrk" + struct.pack(">I", len(track)) + track
    return bytes(out)


def read_float_wav(path):
    """(channels, samples as array('f')) of a 32-bit float WAV file."""
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise Failure(f"{path} is not a WAV file")
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        chunk = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack("<HHIIHH", chunk[:16])
        elif tag == b"data":
            samples = array.array("f")
            samples.frombytes(chunk[:len(chunk) // 4 * 4])
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise Failure(f"{path} has no format or no data")
    tag, channels, rate, _, _, bits = fmt
    if tag not in (3, 0xFFFE) or bits != 32 or rate != SAMPLE_RATE:
        raise Failure(f"{path}: expected 32-bit float at {SAMPLE_RATE} Hz, found format {tag}, {bits} bits, {rate} Hz")
    return channels, samples


def level(samples):
    peak = max((abs(s) for s in samples), default=0.0)
    rms = math.sqrt(sum(s * s for s in samples) / len(samples)) if samples else 0.0
    return peak, rms


def db(ratio):
    return 20.0 * math.log10(ratio) if ratio > 0 else -math.inf


# ------------------------------------------------------------------------------------
# Running Ardour

class Ardour:
    def __init__(self, work, home, retries, log):
        self.work = work
        self.retries = retries
        self.log = log
        self.runs = 0
        self.retried = 0
        config = os.path.join(work, "config")
        export_presets = os.path.join(config, "ardour7", "export")
        os.makedirs(export_presets, exist_ok=True)
        for name in os.listdir(os.path.join(HERE, "export")):
            shutil.copy(os.path.join(HERE, "export", name), export_presets)
        self.env = dict(os.environ)
        self.env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": config,
            "XDG_CACHE_HOME": os.path.join(work, "cache"),
            "LV2_PATH": os.path.join(home, ".lv2"),
            "VST3_PATH": os.path.join(home, ".vst3"),
            "LXVST_PATH": os.path.join(home, ".vst"),
            # What Debian's ardour7-lua wrapper sets, for running its program directly.
            "LD_LIBRARY_PATH": "/usr/lib/ardour7" + (":" + os.environ["LD_LIBRARY_PATH"] if os.environ.get("LD_LIBRARY_PATH") else ""),
            "ARDOUR_DATA_PATH": "/usr/share/ardour7",
            "ARDOUR_CONFIG_PATH": "/etc/ardour7",
            "ARDOUR_DLL_PATH": "/usr/lib/ardour7",
            "VAMP_PATH": "/usr/lib/ardour7/vamp",
        })
        self.env.pop("XDG_DATA_HOME", None)

    def scan(self, scanner, target):
        """Ardour finds VST 2.4 and VST3 plug-ins only through its scanners' cache."""
        run = subprocess.run([f"/usr/lib/ardour7/{scanner}", "-f", target], env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        self.log.write(f"$ {scanner} {target}\n{run.stdout}\n")
        if run.returncode != 0:
            raise Failure(f"{scanner} failed on {target} (status {run.returncode}):\n{run.stdout[-2000:]}")

    def run(self, label, env, prepare):
        """Runs session.lua with env under gdb; returns its HW- lines. prepare() sets
        the session folder up again before every attempt."""
        for attempt in range(1, self.retries + 2):
            prepare()
            self.runs += 1
            command = ["gdb", "-q", "-nx", "-batch",
                       "-ex", "set pagination off", "-ex", "set confirm off",
                       "-ex", "handle SIGPIPE nostop noprint pass",
                       "-ex", "run", "-ex", "bt 60",
                       "--args", "/usr/lib/ardour7/luasession", os.path.join(HERE, "session.lua")]
            started = time.monotonic()
            run = subprocess.run(command, env={**self.env, **env}, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, errors="replace", timeout=600)
            output = run.stdout
            self.log.write(f"==== {label}, attempt {attempt} ({time.monotonic() - started:.1f} s)\n{output}\n")
            self.log.flush()
            crash = re.search(r"^(?:Thread .* )?received signal (\S+)", output, re.M) or \
                re.search(r"Program received signal (\S+)", output)
            if crash is None:
                # Ardour's own messages may share a line with ours ("[HW-DONE").
                lines = [m.group(1) for m in (re.search(r"(HW-[A-Z][A-Z-]*\b.*)$", line)
                                              for line in output.splitlines()) if m]
                if "HW-DONE" not in lines:
                    errors = [line for line in output.splitlines() if "Error" in line or "error" in line]
                    raise Failure(f"{label}: Ardour stopped early: {' / '.join(errors[-3:]) or output[-600:]}")
                return lines
            backtrace = output[crash.start():]
            frames = [line for line in backtrace.splitlines() if re.match(r"#\d+", line)]
            ours = [line for line in frames if PLUGIN_FRAME.search(line)]
            if ours:
                raise Failure(f"{label}: Ardour crashed ({crash.group(1)}) in the plug-in:\n" + "\n".join(frames[:25]))
            self.retried += 1
            print(f"    ({label}: Ardour crashed with {crash.group(1)} outside the plug-in, "
                  f"in {frames[0].split(' in ')[-1][:60] if frames else '?'}; retrying)", flush=True)
        raise Failure(f"{label}: Ardour crashed {self.retries + 1} times (outside the plug-in each time)")


def plugin_state_gain_db(session_dir, state_dir):
    """The "Gain" the plug-in holds, from its state saved by the host with the session
    (plugins/<id>/<state_dir>/): the plug-in's state block (the instrument's path, a
    NUL, the instrument record)."""
    files = [f for f in glob.glob(os.path.join(session_dir, "plugins", "*", state_dir, "*.ttl"))
             if os.path.basename(f) != "manifest.ttl"]
    states = [m.group(1) for f in files for m in [re.search(r':StateString>\s+"([^"]*)"', open(f).read())] if m]
    if len(states) != 1:
        raise Failure(f"no plug-in state in {files}")
    block = decode_state(states[0])
    if block is None or b"\0" not in block:
        raise Failure(f"plug-in state {state_dir}: not one of Hearthwood's")
    record = block[block.index(b"\0") + 1:]
    if len(record) < GAIN_RECORD_OFFSET + 4:
        raise Failure(f"plug-in state {state_dir}: holds no instrument record")
    return struct.unpack_from("<f", record, GAIN_RECORD_OFFSET)[0]


def add_midi_region(session_dir, name, midi, length_ticks):
    """Ardour's Lua has no MIDI file import without its GUI: the phrase goes into the
    session file as a source (the file copied into the session) and a region on the
    MIDI track's playlist."""
    midi_dir = os.path.join(session_dir, "interchange", name, "midifiles")
    os.makedirs(midi_dir, exist_ok=True)
    # The phrase's channel volume (controller 7) would set the instrument's gain when
    # it plays, over the host's "Gain": it is left out. Softer notes keep the loudest
    # chord below full scale at the instruments' own gain, so that levels compare.
    with open(os.path.join(midi_dir, "phrase.mid"), "wb") as phrase:
        phrase.write(phrase_for_host(open(midi, "rb").read(), 7, VELOCITY_SCALE))
    path = os.path.join(session_dir, name + ".ardour")
    text = open(path).read()
    ids = [int(x) for x in re.findall(r'\bid="(\d+)"', text)]
    source_id, whole_id, region_id = max(ids) + 1001, max(ids) + 1002, max(ids) + 1003
    region = ('<Region name="phrase" muted="0" opaque="1" locked="0" video-locked="0" automatic="0" '
              'whole-file="{whole}" import="0" external="0" sync-marked="0" left-of-split="0" '
              'right-of-split="0" hidden="0" position-locked="0" valid-transients="0" start="b0" '
              'length="b{length}@b0" layering-index="0" tags="" contents="0" id="{id}" type="midi" '
              'first-edit="nothing" source-0="{source}" master-source-0="{source}"/>')
    if "<Sources/>" not in text or "<Regions/>" not in text:
        raise Failure("unexpected session file: sources or regions already present")
    text = text.replace("<Sources/>", f'<Sources>\n    <Source name="phrase.mid" type="midi" flags="" id="{source_id}" origin=""/>\n  </Sources>', 1)
    text = text.replace("<Regions/>", "<Regions>\n    " + region.format(whole=1, length=length_ticks, id=whole_id, source=source_id) + "\n  </Regions>", 1)
    text, count = re.subn(r'(<Playlist [^>]*type="midi"[^>]*?)/>',
                          lambda m: m.group(1) + ">\n      " + region.format(whole=0, length=length_ticks, id=region_id, source=source_id) + "\n    </Playlist>",
                          text, count=1)
    if count != 1:
        raise Failure("the session has no MIDI playlist")
    open(path, "w").write(text)


# ------------------------------------------------------------------------------------

class FormatRun:
    def __init__(self, name, plugin_id, ardour, work, midi, second_name, second_gain_db, export_samples, length_ticks):
        self.name = name
        self.plugin_type, self.units = FORMATS[name]
        self.plugin_id = plugin_id
        self.ardour = ardour
        self.work = os.path.join(work, name)
        self.midi = midi
        self.second_name = second_name
        self.second_gain_db = second_gain_db
        self.export_samples = export_samples
        self.length_ticks = length_ticks
        self.results = []  # (passed, description)
        self.host_limitations = 0  # readings where the host's control lags the plug-in
        self.demo_name = "?"  # the library's first instrument
        self.exports = {}

    def to_host(self, gain_db):
        if self.units == "dB":
            return gain_db
        low, high = GAIN_RANGE_DB
        return (gain_db - low) / (high - low)

    def from_host(self, value):
        if self.units == "dB":
            return value
        low, high = GAIN_RANGE_DB
        return low + value * (high - low)

    def check(self, passed, description):
        self.results.append((bool(passed), description))
        print(f"  {'ok' if passed else 'FAILED'}: {self.name}: {description}", flush=True)
        return passed

    def session(self, step):
        # Ardour names the session's media folder after the session's folder: every
        # copy keeps the folder name.
        return os.path.join(self.work, step, "daw")

    def step(self, step, source, actions):
        """Runs actions on a copy of the session folder `source`, kept as `step`."""
        folder = self.session(step)
        exports = os.path.join(self.work, "exports-" + step)

        def prepare():
            shutil.rmtree(folder, ignore_errors=True)
            shutil.rmtree(exports, ignore_errors=True)
            shutil.copytree(self.session(source), folder, symlinks=True)
            os.makedirs(exports)

        lines = self.ardour.run(f"{self.name} {step}", {
            "HW_STEP": "run", "HW_SESSION_DIR": folder, "HW_SESSION_NAME": "daw",
            "HW_ACTIONS": ";".join(actions), "HW_EXPORT_DIR": exports,
            "HW_EXPORT_SAMPLES": str(self.export_samples)}, prepare)
        for name in (a.split(":", 1)[1] for a in actions if a.startswith("export:")):
            wavs = [f for f in os.listdir(os.path.join(exports, name)) if f.endswith(".wav")]
            if len(wavs) != 1:
                raise Failure(f"{self.name} {step}: export {name} wrote {wavs}")
            self.exports[name] = read_float_wav(os.path.join(exports, name, wavs[0]))
        self.lines = lines
        gains = []
        for line in lines:
            if line.startswith("HW-GAIN "):
                plugin_value, control_value = (float(x) for x in line.split()[1:3])
                gains.append((self.from_host(plugin_value), self.from_host(control_value)))
            elif line.startswith("HW-GAIN-STATE "):
                state_dir, control_value = line.split()[1], float(line.split()[2])
                gains.append((plugin_state_gain_db(folder, state_dir), self.from_host(control_value)))
        return gains

    def sound(self, name):
        return self.exports[name][1]

    def level_change_db(self, before, after):
        """Change of RMS level from one export to another; NaN (failing every
        comparison) when either is silent."""
        rms_before, rms_after = level(self.sound(before))[1], level(self.sound(after))[1]
        return db(rms_after / rms_before) if rms_before > 0 and rms_after > 0 else math.nan

    def same(self, a, b):
        return self.exports[a] == self.exports[b]

    def readback(self, reading, expected_db, when):
        plugin_db, control_db = reading
        plugin_ok = abs(plugin_db - expected_db) <= READBACK_TOLERANCE_DB
        control_ok = abs(control_db - expected_db) <= READBACK_TOLERANCE_DB
        if self.units != "dB":
            self.check(plugin_ok and control_ok,
                       f"\"Gain\" reads {expected_db:+.2f} dB {when} (plug-in {plugin_db:+.2f} dB, host control {control_db:+.2f} dB)")
            return
        # An LV2 property: the plug-in's value, from its state; the host's control
        # is reported where Ardour left it behind.
        self.check(plugin_ok, f"\"Gain\" reads {expected_db:+.2f} dB {when} (plug-in state {plugin_db:+.2f} dB)")
        if not control_ok:
            self.host_limitations += 1
            print(f"  host limitation: {self.name}: Ardour's \"Gain\" control shows {control_db:+.2f} dB {when} "
                  f"(it keeps the value the plug-in reports in its property table, not in the control)", flush=True)

    def run(self):
        print(f"{self.name}:", flush=True)
        os.makedirs(self.work, exist_ok=True)
        created = self.session("created")

        def prepare_create():
            shutil.rmtree(created, ignore_errors=True)
            os.makedirs(os.path.dirname(created), exist_ok=True)

        lines = self.ardour.run(f"{self.name} create", {
            "HW_STEP": "create", "HW_SESSION_DIR": created, "HW_SESSION_NAME": "daw",
            "HW_PLUGIN_ID": self.plugin_id, "HW_PLUGIN_TYPE": self.plugin_type}, prepare_create)
        plugin = [line[len("HW-PLUGIN "):] for line in lines if line.startswith("HW-PLUGIN ")]
        programs = [line[len("HW-PROGRAM "):] for line in lines if line.startswith("HW-PROGRAM ")]
        self.check(plugin, f"found and instantiated in Ardour as \"{plugin[0] if plugin else '?'}\" "
                           f"(programs: {', '.join(programs) or 'none'})")
        if self.name == "LV2":
            self.check(self.second_name in programs and self.demo_name in programs,
                       f"the host lists the library's instruments as presets ({self.demo_name}, {self.second_name})")
        add_midi_region(created, "daw", self.midi, self.length_ticks)

        # The phrase as the instrument plays it by itself.
        (shown,) = self.step("first", "created", ["gain", "export:first"])
        peak, rms = level(self.sound("first"))
        self.check(peak > 0.01 and rms > 0.001, f"the export has sound (peak {db(peak):.1f} dBFS, RMS {db(rms):.1f} dBFS)")

        # "Gain" set by the host plays, is saved and reads back after reopening.
        before = shown[0]
        gains = self.step("gain", "created", ["gain=%.6f" % self.to_host(-12.0), "wait=1", "gain", "export:gain", "save"])
        self.readback(gains[0], -12.0, "after the host set it")
        change = self.level_change_db("first", "gain")
        self.check(abs(change - (-12.0 - before)) <= LEVEL_TOLERANCE_DB,
                   f"setting -12 dB where the host read {before:+.2f} dB changes the level by {change:+.2f} dB "
                   f"(expected {-12.0 - before:+.2f})")

        # A program change loads the library's second instrument (program 1); an LV2
        # host applies the preset of that instrument.
        actions = ["gain", "export:reopened", "program=1 " + self.second_name, "wait=3", "gain", "export:program",
                   "gain=%.6f" % self.to_host(-20.0), "wait=1", "gain", "save"]
        gains = self.step("reopened", "gain", actions)
        self.readback(gains[0], -12.0, "after reopening")
        self.check(self.same("reopened", "gain"), "the reopened session exports to the bit what was exported before saving")
        loaded = [line for line in self.lines if line.startswith("HW-PROGRAM-LOADED ")]
        self.check(loaded, f"the host changes the program to \"{self.second_name}\"")
        self.readback(gains[1], self.second_gain_db, f"after the program change to \"{self.second_name}\" (its own gain)")
        self.check(not self.same("program", "reopened"), "the program change plays another instrument")
        shown, before_export, what = gains[1][0], "program", "after the program change, "
        self.readback(gains[-1], -20.0, "after the host set it")

        # Reopened, the session plays and shows the gain set last. (An export made in
        # the session that played before would not compare to the bit: the voices'
        # allocation and the gain's smoothing carry the history of what played.)
        again = "after the program change"
        gains = self.step("program-reopened", "reopened", ["gain", "export:program-reopened"])
        self.readback(gains[0], -20.0, f"after reopening the session saved {again}")
        change = self.level_change_db(before_export, "program-reopened")
        self.check(abs(change - (-20.0 - shown)) <= LEVEL_TOLERANCE_DB,
                   f"{what}setting -20 dB where the host read {shown:+.2f} dB and saving changes the level of the "
                   f"reopened session by {change:+.2f} dB (expected {-20.0 - shown:+.2f})")
        self.step("program-reopened-again", "reopened", ["export:program-reopened-again"])
        self.check(self.same("program-reopened-again", "program-reopened"),
                   f"the session saved {again} exports to the bit each time it is reopened")
        return self


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--home", required=True, help="home folder with the plug-ins installed")
    parser.add_argument("--work", required=True, help="scratch folder for sessions, exports and Ardour's configuration")
    parser.add_argument("--midi", required=True, help="the phrase (Standard MIDI File)")
    parser.add_argument("--lv2-uri", required=True)
    parser.add_argument("--second-name", required=True, help="program name of the library's second instrument")
    parser.add_argument("--second-gain-db", type=float, required=True, help="that instrument's own gain")
    parser.add_argument("--formats", default="LV2,VST3,VST2")
    parser.add_argument("--retries", type=int, default=6, help="retries of a step after a crash outside the plug-in")
    args = parser.parse_args()

    os.makedirs(args.work, exist_ok=True)
    log_path = os.path.join(args.work, "ardour.log")
    started = time.monotonic()
    with open(log_path, "w") as log:
        ardour = Ardour(args.work, args.home, args.retries, log)
        beats = midi_length_beats(args.midi)
        # The region ends two beats after the phrase: Ardour resolves the notes still
        # sounding at a region's end itself, and its last note-offs would otherwise
        # fall on that boundary.
        length_ticks = (int(math.ceil(beats)) + 2) * ARDOUR_TICKS_PER_BEAT
        export_samples = int((beats * 60.0 / SESSION_TEMPO_BPM + 2.0) * SAMPLE_RATE)
        print(f"phrase: {beats:.1f} beats, exported as {export_samples / SAMPLE_RATE:.1f} s; Ardour log: {log_path}")
        formats = [f.strip().upper() for f in args.formats.split(",") if f.strip()]
        # The demo's name, from its instrument file's header ("KSE ", version, flag, name).
        demo = open(os.path.join(args.home, ".local", "share", "Hearthwood", "Instruments", "Demo.kse"), "rb").read()
        demo_name = demo[9:demo.index(b"\0", 9)].decode("utf-8", "replace")
        runs, failures = [], []
        # Ardour takes a scanner's cache only when the plug-in is older than it, to the
        # second: a plug-in installed in the same second as its scan would be "not
        # found". The installed files are dated a minute back first.
        a_minute_ago = time.time() - 60
        for root in (os.path.join(args.home, ".vst"), os.path.join(args.home, ".vst3")):
            for folder, dirs, files in os.walk(root):
                for entry in dirs + files:
                    os.utime(os.path.join(folder, entry), (a_minute_ago, a_minute_ago), follow_symlinks=False)
        try:
            if "VST2" in formats:
                ardour.scan("ardour-vst-scanner", os.path.join(args.home, ".vst", "Hearthwood.so"))
            if "VST3" in formats:
                ardour.scan("ardour-vst3-scanner", os.path.join(args.home, ".vst3", "Hearthwood.vst3"))
        except Failure as failure:
            failures.append(str(failure))
        for name in formats:
            if name not in FORMATS:
                parser.error(f"unknown format {name}")
            plugin_id = args.lv2_uri if name == "LV2" else "Hearthwood"
            run = FormatRun(name, plugin_id, ardour, args.work, args.midi, args.second_name,
                            args.second_gain_db, export_samples, length_ticks)
            run.demo_name = demo_name
            try:
                runs.append(run.run())
            except Exception as failure:  # one format's fault must not hide the others
                print(f"  FAILED: {name}: {failure}", flush=True)
                failures.append(f"{name}: {failure}")
                runs.append(run)

        # The three formats play the same.
        played = [(run.name, run.exports["first"]) for run in runs if "first" in run.exports]
        for (name_a, a), (name_b, b) in zip(played, played[1:]):
            difference = max((abs(x - y) for x, y in zip(a[1], b[1])), default=math.inf) if len(a[1]) == len(b[1]) else math.inf
            passed = a == b
            print(f"  {'ok' if passed else 'FAILED'}: {name_a} and {name_b} export the same audio "
                  f"({'bit for bit' if passed else f'largest difference {difference:.3g}'})", flush=True)
            if not passed:
                failures.append(f"{name_a} and {name_b} export different audio")

    failed_checks = [f"{run.name}: {description}" for run in runs for passed, description in run.results if not passed]
    checks = sum(len(run.results) for run in runs) + max(len(played) - 1, 0)
    print(f"\n{checks - len(failed_checks) - sum(1 for f in failures if 'export different' in f)} of {checks} checks passed; "
          f"{ardour.runs} Ardour runs ({ardour.retried} retried after a crash outside the plug-in) in "
          f"{time.monotonic() - started:.0f} s")
    limitations = sum(run.host_limitations for run in runs)
    if limitations:
        print(f"{limitations} reading(s) where Ardour's LV2 control lags the plug-in's value: a known limitation of "
              "Ardour 7.3, checked on the plug-in's state and the exported levels instead")
    for failure in failed_checks + failures:
        print("FAILED: " + failure.splitlines()[0])
    return 1 if failed_checks or failures else 0


if __name__ == "__main__":
    sys.exit(main())
