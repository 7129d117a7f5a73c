#!/usr/bin/env bash
# Runs the realistic-instrument benchmark (bench/realistic/RealisticBench.cpp).
#   bench/realistic/run.sh [build-dir] [bench options]      timings and the paced run
#   bench/realistic/run.sh --callgrind [build-dir] [seconds] instructions per voice-sample
# The callgrind mode renders a short phrase (default 3 s) once in memory and once
# streamed under valgrind, counting the processor's block calls and the engine
# thread's refills, and divides by the voice-samples the program reports.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "${1:-}" = "--callgrind" ]; then
  shift
  dir="${1:-build}"; seconds="${2:-3}"
  bench="$dir/bench/realistic/realistic_bench"
  out="$(mktemp -d)"
  trap 'rm -rf "$out"' EXIT
  for mode in memory stream; do
    valgrind --tool=callgrind --callgrind-out-file="$out/cg.$mode" --collect-atstart=no \
      --toggle-collect='CKSH::processBlock*' --toggle-collect='KInstrument::threadProc*' \
      "$bench" --only="$mode" --seconds="$seconds" --paced-seconds=0 >"$out/log.$mode" 2>"$out/err.$mode"
    callgrind_annotate "$out/cg.$mode" >"$out/annotated.$mode" 2>/dev/null
    ir=$(awk '/PROGRAM TOTALS/ && ! found { gsub(",", "", $1); print $1; found = 1 }' "$out/annotated.$mode")
    vs=$(awk '/voice-samples/ && ! found { for (i = 1; i < NF; ++i) if ($(i + 1) == "voice-samples") { print $i; found = 1 } }' "$out/log.$mode")
    awk -v m="$mode" -v ir="$ir" -v vs="$vs" 'BEGIN { printf "%-9s callgrind: %.0f instructions / %.0f voice-samples = %.1f instructions per voice-sample\n", m, ir, vs, ir / vs }'
  done
  exit 0
fi
dir="${1:-build}"
shift || true
cmake --build "$dir" --target realistic_bench >/dev/null
exec "$dir/bench/realistic/realistic_bench" "$@"
