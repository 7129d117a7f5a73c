#!/usr/bin/env python3
"""The General MIDI piano of Debian's fluid-soundfont-gm imported and played by our
renderer, side by side with Debian's fluidsynth (a benchmark, not a test).

    python3 bench/import/versus_fluidsynth.py [BUILD_DIR] [--rounds N]

1. hearthwood-import FluidR3_GM.sf2 --preset 0:0, once for memory and once for
   streaming playback;
2. a dense phrase (every piano key held, about 100 stereo notes sounding: some 200
   mono voices in fluidsynth, which plays each side of a stereo pair as a voice) rendered by hearthwood-render
   (memory, streaming) and by fluidsynth (reverb and chorus off, same rate, fast
   file rendering), alternating, N rounds (default 3); prints the CPU seconds
   (user + system of each child process) and the ratios ours / fluidsynth;
3. single notes across the range rendered by both: the fundamental of each note and
   the difference in cents (limit 3).
"""
import os
import resource
import subprocess
import sys
import tempfile

FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
RATE = "48000"


def cpu_seconds(command):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    args = [a for a in sys.argv[1:]]
    rounds = 3
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i:i + 2]
    build = os.path.abspath(args[0] if args else "build")
    importer = os.path.join(build, "tools/import/hearthwood-import")
    render = os.path.join(build, "tools/render/hearthwood-render")
    tool = os.path.join(build, "bench/import/import_bench_tool")
    for program in (importer, render, tool):
        if not os.access(program, os.X_OK):
            sys.exit("missing %s: build the tree first (scripts/build.sh %s)" % (program, build))
    if not os.path.exists(FONT):
        sys.exit("missing %s (Debian package fluid-soundfont-gm)" % FONT)

    with tempfile.TemporaryDirectory(prefix="hw-versus-") as work:
        for mode in ("off", "on"):
            subprocess.run([importer, FONT, "--preset", "0:0", "--streaming", mode, "--polyphony", "256",
                            "-o", os.path.join(work, "piano-%s.kse" % mode)], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        subprocess.run([tool, "phrases", work], check=True)  # prints the held-note count
        dense = os.path.join(work, "dense.mid")
        notes = os.path.join(work, "notes.mid")

        def ours(mode, midi, out):
            return [render, "-i", os.path.join(work, "piano-%s.kse" % mode), "-m", midi, "-o", out, "-r", RATE,
                    "-d", "32f", "-t", "2"]

        def theirs(midi, out):
            return ["fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-r", RATE, "-g", "0.5",
                    "-o", "synth.polyphony=512", "-o", "synth.sample-rate=" + RATE,
                    "-F", out, "-T", "wav", "-O", "float", FONT, midi]

        figures = {"memory": [], "streaming": [], "fluidsynth": []}
        for r in range(rounds):
            figures["memory"].append(cpu_seconds(ours("off", dense, os.path.join(work, "m.wav"))))
            figures["fluidsynth"].append(cpu_seconds(theirs(dense, os.path.join(work, "f.wav"))))
            figures["streaming"].append(cpu_seconds(ours("on", dense, os.path.join(work, "s.wav"))))
            print("round %d: memory %.2f s, streaming %.2f s, fluidsynth %.2f s CPU" % (
                r + 1, figures["memory"][-1], figures["streaming"][-1], figures["fluidsynth"][-1]))
        total = {k: sum(v) for k, v in figures.items()}
        print("dense phrase, %d rounds: CPU seconds memory %.2f, streaming %.2f, fluidsynth %.2f" % (
            rounds, total["memory"], total["streaming"], total["fluidsynth"]))
        print("ratio ours / fluidsynth: memory %.2f (goal 0.5), streaming %.2f (goal 0.7)" % (
            total["memory"] / total["fluidsynth"], total["streaming"] / total["fluidsynth"]))

        subprocess.run(ours("off", notes, os.path.join(work, "notes-ours.wav")), check=True, stdout=subprocess.DEVNULL)
        subprocess.run(theirs(notes, os.path.join(work, "notes-fluid.wav")), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        result = subprocess.run([tool, "pitch", os.path.join(work, "notes-ours.wav"), os.path.join(work, "notes-fluid.wav")])
        return result.returncode


if __name__ == "__main__":
    sys.exit(main())
