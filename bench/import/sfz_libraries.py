#!/usr/bin/python3
"""Real SFZ libraries through hearthwood-import and hearthwood-render (a benchmark,
not a test; figures are as measured in one run).

    python3 bench/import/sfz_libraries.py DIR... [--build DIR] [--jobs N] [--quick] [--limit N]
                                          [--json OUT]

For every .sfz below the folders given:
1. counts its <region> headers after expanding #include (beside the including file,
   then beside the top file, as the importer looks) and #define, and the sample files
   the regions name (default_path applied) that are present on disk;
2. runs hearthwood-import FILE -o TMP/x.kse: zones made against regions, warnings by
   kind (the text before any ": path" detail), seconds taken;
3. renders a chromatic run over the file's key range (lokey/hikey/key, velocity 100,
   0.4 s a note; with --quick every third key, and every key a region names alone with
   key=, so that each piece of a drum kit sounds) with hearthwood-render: peak and RMS of
   the run in dBFS, notes whose level stays below -80 dBFS ("silent"), and the notes
   the render tool reports as having no zone ("nozone"). Sample names starting with
   "*" (generated) count as present.
Prints one line a file, then a summary: files that fail to import, files that keep
fewer zones than regions, files with samples absent, totals per library folder.
"""
import argparse
import concurrent.futures
import json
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

HOLD = 0.4
GAP = 0.2
RATE = 44100
NAMES = {"c": 0, "d": 2, "e": 4, "f": 5, "g": 7, "a": 9, "b": 11}


def note_number(text):
    text = text.strip().lower()
    try:
        return int(float(text))
    except ValueError:
        pass
    m = re.fullmatch(r"([a-g])([#b]?)(-?\d+)", text)
    if not m:
        return None
    n = NAMES[m.group(1)] + (1 if m.group(2) == "#" else -1 if m.group(2) == "b" else 0)
    return (int(m.group(3)) + 1) * 12 + n


def expand(path, root, defines, depth=0):
    """The file's text with #include and #define applied in order, wherever they stand."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return ""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    out = []
    at = 0

    def substitute(chunk):
        for name in sorted(defines, key=len, reverse=True):
            chunk = chunk.replace(name, defines[name])
        return chunk

    for m in re.finditer(r'#define\s+(\$\w+)\s+(\S+)|#include\s+"([^"]+)"', text):
        out.append(substitute(text[at:m.start()]))
        at = m.end()
        if m.group(1):
            defines[m.group(1)] = m.group(2)
        elif depth < 16:
            name = substitute(m.group(3)).replace("\\", "/")
            target = os.path.join(os.path.dirname(path), name)
            if not os.path.exists(target):
                target = os.path.join(os.path.dirname(root), name)
            out.append(expand(target, root, defines, depth + 1))
    out.append(substitute(text[at:]))
    return "\n".join(out)


def scan(path):
    """Regions, referenced samples (present, absent) and key range of one SFZ."""
    text = expand(path, path, {})
    tokens = list(re.finditer(r"<(\w+)>|([A-Za-z0-9_]+)=", text))
    regions = 0
    default_path = ""
    samples = set()
    keys = []
    named = set()
    for i, t in enumerate(tokens):
        if t.group(1):
            if t.group(1) == "region":
                regions += 1
            continue
        end = tokens[i + 1].start() if i + 1 < len(tokens) else len(text)
        raw = text[t.end():end]
        name = t.group(2)
        if name == "sample":
            value = raw.split("\n")[0].strip().replace("\\", "/")
            samples.add(value if value.startswith("*") else os.path.join(default_path, value))
        elif name == "default_path":
            default_path = raw.split()[0].replace("\\", "/") if raw.split() else ""
        elif name in ("lokey", "hikey", "key") and raw.split():
            n = note_number(raw.split()[0])
            if n is not None and 0 <= n <= 127:
                keys.append(n)
                if name == "key":
                    named.add(n)
    present = sum(1 for s in samples if s.startswith("*") or os.path.exists(os.path.join(os.path.dirname(path), s)))
    return {"regions": regions, "samples": len(samples), "samples_present": present,
            "key_low": min(keys) if keys else 0, "key_high": max(keys) if keys else 127, "named_keys": sorted(named)}


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def write_midi(path, keys):
    tps = 960  # 480 ticks a quarter at 120 bpm
    track = bytearray(b"\x00\xff\x51\x03\x07\xa1\x20")
    now = 0
    for i, k in enumerate(keys):
        on = int((0.1 + i * (HOLD + GAP)) * tps)
        track += vlq(on - now) + bytes([0x90, k, 100])
        track += vlq(int(HOLD * tps)) + bytes([0x80, k, 0])
        now = on + int(HOLD * tps)
    track += vlq(int(GAP * tps)) + b"\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(track)) + track)


def db(x):
    return 10 * np.log10(max(float(x), 1e-20))


def measure(ctx, path):
    row = {"file": path}
    row.update(scan(path))
    work = tempfile.mkdtemp(prefix="hw-sfzlib-", dir=ctx["tmp"])
    try:
        kse = os.path.join(work, "x.kse")
        t0 = time.time()
        r = subprocess.run(["nice", "-n", "10", ctx["importer"], path, "-o", kse], capture_output=True, text=True)
        row["import_seconds"] = time.time() - t0
        kinds = {}
        for line in r.stderr.splitlines():
            if "warning: " not in line:
                continue
            text = line.split("warning: ", 1)[1]
            count = 1
            m = re.search(r" \((\d+) times\)$", text)
            if m:
                count = int(m.group(1))
                text = text[:m.start()].rstrip()
            kind = text.split(": ", 1)[0]
            kinds[kind] = kinds.get(kind, 0) + count
        row["warnings"] = kinds
        if r.returncode != 0:
            row["error"] = (r.stderr.strip().splitlines() or ["exit %d" % r.returncode])[-1]
            return row
        m = re.search(r"\((\d+) groups, (\d+) zones, (\d+) samples, (\d+) bytes\)", r.stdout)
        row["zones"] = int(m.group(2)) if m else None
        keys = list(range(row["key_low"], row["key_high"] + 1))
        if ctx["quick"]:
            keys = sorted(set(keys[::3]) | set(row["named_keys"]))
        mid = os.path.join(work, "run.mid")
        wav = os.path.join(work, "run.wav")
        write_midi(mid, keys)
        t0 = time.time()
        r = subprocess.run(["nice", "-n", "10", ctx["render"], "-i", kse, "-m", mid, "-o", wav, "-r", str(RATE), "-d",
                            "32f", "-t", "1"], capture_output=True, text=True)
        row["render_seconds"] = time.time() - t0
        if r.returncode != 0:
            row["render_error"] = (r.stderr.strip().splitlines() or ["exit %d" % r.returncode])[-1]
            return row
        row["render_warning"] = " ".join(l for l in r.stderr.splitlines() if "warning" in l.lower())
        m = re.search(r"warning: (\d+) of \d+ notes have no zone", r.stderr)
        row["notes_without_zone"] = int(m.group(1)) if m else 0
        _, x = wavfile.read(wav)
        x = x.astype(np.float64)
        if x.ndim == 1:
            x = x[:, None]
        power = (x ** 2).mean(axis=1)
        row["peak_dbfs"] = 20 * np.log10(max(np.abs(x).max(), 1e-10))
        row["rms_dbfs"] = db(power.mean())
        silent = []
        for i, k in enumerate(keys):
            a = int((0.1 + i * (HOLD + GAP)) * RATE)
            seg = power[a:a + int((HOLD + GAP) * RATE)]
            if len(seg) == 0 or db(seg.max()) < -80:
                silent.append(k)
        row["notes"] = len(keys)
        row["silent_notes"] = silent
        return row
    finally:
        shutil.rmtree(work, ignore_errors=True)


def library_of(path, roots):
    for r in roots:
        if path.startswith(r.rstrip("/") + "/"):
            rel = os.path.relpath(path, r)
            return os.path.basename(r.rstrip("/")) if len(roots) > 1 or "/" not in rel else rel.split("/")[0]
    return "?"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("dirs", nargs="+")
    ap.add_argument("--build", default="build")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--quick", action="store_true", help="every third key of the chromatic run, and the keys regions name alone")
    ap.add_argument("--limit", type=int, help="at most N files a folder given, the shallowest first")
    ap.add_argument("--json", help="write every figure to this file")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    ctx = {"importer": os.path.join(build, "tools/import/hearthwood-import"),
           "render": os.path.join(build, "tools/render/hearthwood-render"), "quick": args.quick}
    for program in (ctx["importer"], ctx["render"]):
        if not os.access(program, os.X_OK):
            sys.exit("missing %s: build the tree first (scripts/build.sh %s)" % (program, build))
    roots = [os.path.abspath(d) for d in args.dirs]
    files = []
    for r in roots:
        found = sorted((os.path.join(dp, f) for dp, _, fs in os.walk(r) for f in fs if f.lower().endswith(".sfz")),
                       key=lambda p: (p.count("/"), p))
        files += sorted(found[:args.limit] if args.limit else found)
    ctx["tmp"] = tempfile.mkdtemp(prefix="hw-sfzlibs-")
    rows = []
    t0 = time.time()
    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for row in pool.map(lambda p: measure(ctx, p), files):
                row["library"] = library_of(row["file"], roots)
                rows.append(row)
                print_row(row, roots)
    finally:
        shutil.rmtree(ctx["tmp"], ignore_errors=True)
    summary(rows, time.time() - t0)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1, default=float)
    return 0


def short(path, roots):
    for r in roots:
        if path.startswith(r.rstrip("/") + "/"):
            return os.path.join(os.path.basename(r.rstrip("/")), os.path.relpath(path, r))
    return path


def print_row(row, roots):
    if not getattr(print_row, "header", False):
        print("%-58s %7s %6s %6s %9s %5s %6s %6s %7s %6s %6s %6s" % (
            "file", "regions", "zones", "kept%", "samples", "warn", "imp s", "notes", "silent", "nozone", "peak",
            "rms"))
        print_row.header = True
    name = short(row["file"], roots)
    if len(name) > 58:
        name = "..." + name[-55:]
    samples = "%d/%d" % (row["samples_present"], row["samples"])
    warn = sum(row.get("warnings", {}).values())
    if "error" in row:
        reason = row["error"].replace("hearthwood-import: error: ", "").replace(row["file"], "")
        print("%-58s %7d %6s %6s %9s %5d %6.2f  FAILED: %s" % (name, row["regions"], "-", "-", samples, warn,
                                                              row["import_seconds"], reason[:90]))
        return
    kept = 100.0 * row["zones"] / row["regions"] if row.get("zones") is not None and row["regions"] else None
    if "render_error" in row:
        print("%-58s %7d %6s %6s %9s %5d %6.2f  render failed: %s" % (
            name, row["regions"], row.get("zones"), "-" if kept is None else "%.0f" % kept, samples, warn,
            row["import_seconds"], row["render_error"][:80]))
        return
    print("%-58s %7d %6d %6s %9s %5d %6.2f %6d %7d %6d %6.1f %6.1f" % (
        name, row["regions"], row["zones"], "-" if kept is None else "%.0f" % kept, samples, warn,
        row["import_seconds"], row["notes"], len(row["silent_notes"]), row["notes_without_zone"], row["peak_dbfs"],
        row["rms_dbfs"]))
    sys.stdout.flush()


def summary(rows, seconds):
    print("\n%d files in %.0f s" % (len(rows), seconds))
    failed = [r for r in rows if "error" in r]
    print("fail to import: %d" % len(failed))
    for r in failed:
        print("  %s: %s" % (r["file"], r["error"]))
    fewer = [r for r in rows if "error" not in r and r.get("zones") is not None and r["zones"] < r["regions"]]
    print("keep fewer zones than regions: %d" % len(fewer))
    for r in fewer:
        print("  %s: %d of %d (%s)" % (r["file"], r["zones"], r["regions"],
                                       ", ".join("%s %d" % kv for kv in sorted(r["warnings"].items())[:4])))
    absent = [r for r in rows if r["samples_present"] < r["samples"]]
    print("samples absent: %d files" % len(absent))
    for r in absent:
        print("  %s: %d of %d present" % (r["file"], r["samples_present"], r["samples"]))
    kinds = {}
    for r in rows:
        for k, n in r.get("warnings", {}).items():
            kinds[k] = kinds.get(k, 0) + n
    print("warnings by kind (all files):")
    for k, n in sorted(kinds.items(), key=lambda kv: -kv[1])[:25]:
        print("  %6d  %s" % (n, k))
    print("per library: files, failed, regions, zones, samples present, notes, silent notes")
    libs = {}
    for r in rows:
        libs.setdefault(r["library"], []).append(r)
    for lib, rs in sorted(libs.items()):
        print("  %-40s %4d %3d %7d %7d %6d/%-6d %6d %6d" % (
            lib, len(rs), sum("error" in r for r in rs), sum(r["regions"] for r in rs),
            sum(r.get("zones") or 0 for r in rs), sum(r["samples_present"] for r in rs), sum(r["samples"] for r in rs),
            sum(r.get("notes", 0) for r in rs), sum(len(r.get("silent_notes", [])) for r in rs)))


if __name__ == "__main__":
    sys.exit(main())
