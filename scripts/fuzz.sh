#!/usr/bin/env bash
# Fuzzes the readers of outside data with libFuzzer (clang): instrument files with
# embedded samples (kse), instrument files with their external WAV (kse_external), WAV
# files (wav), player layouts built into a panel off screen (layout) and plug-in state
# blocks restored into a processor that then renders (state), SFZ texts (sfz) and
# SoundFont 2 files (sf2) through the importer. Builds fuzz/ into
# build-fuzz (coverage + ASan + UBSan; JUCE is compiled there too, for the last two).
#
#   scripts/fuzz.sh [seconds-per-target]   runs each target in turn (default 600 s),
#                                          corpus kept in build-fuzz/corpus/<target>,
#                                          crashes written to build-fuzz/crashes/
#   scripts/fuzz.sh --check [runs]         short fixed run for the test command: each
#                                          target replays fuzz/regressions/<target> and
#                                          its seeds, then mutates them (default 2000
#                                          runs, a fifth of that for layout and
#                                          state); any crash fails
#   FUZZ_TARGETS="wav kse" scripts/fuzz.sh ...   only these targets
#
# Seeds come from build-fuzz/make_seeds (the project's instrument and WAV writers),
# regenerated at every run. A crash found by a long run belongs in
# fuzz/regressions/<target>/ once the engine is fixed, so the check keeps it fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=build-fuzz
targets=(${FUZZ_TARGETS:-kse kse_external wav layout state sfz sf2})

mode=long
seconds=600
runs=2000
if [ "${1:-}" = "--check" ]; then
  mode=check
  runs="${2:-$runs}"
elif [ -n "${1:-}" ]; then
  seconds="$1"
fi

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  CXX=clang++ cmake -S fuzz -B "$build" "${generator[@]}" "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2

rm -rf "$build/seeds"
"$build/make_seeds" "$build/seeds"

# The targets write their inputs under this folder; removed whatever way we leave.
fuzz_tmp=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}" )/hw-fuzz-run-XXXXXX")
trap 'rm -rf "$fuzz_tmp"' EXIT
export HW_FUZZ_TMP="$fuzz_tmp"

# One process at a time, at low priority: the machine is shared.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
common=(-rss_limit_mb=3072 -timeout=60 -print_final_stats=1)

failed=0
for target in "${targets[@]}"; do
  program="$root/$build/${target}_fuzz"
  regressions="$root/fuzz/regressions/$target"
  mkdir -p "$regressions"
  if [ "$mode" = check ]; then
    # New inputs go to the first folder: a scratch copy, so nothing committed changes.
    scratch="$build/check/$target"
    rm -rf "$scratch" && mkdir -p "$scratch" && cp "$build/seeds/$target"/* "$scratch"/
    log="$build/check/$target.log"
    # A run of the JUCE targets builds a whole panel or restores a state and renders
    # (milliseconds rather than microseconds): they get a fifth of the runs.
    target_runs=$runs
    case "$target" in layout|state) target_runs=$(( runs / 5 )) ;; esac
    echo "fuzz check: $target ($target_runs runs)"
    if ! nice -n 19 "$program" "${common[@]}" -runs="$target_runs" -seed=1 \
        -artifact_prefix="$build/check/$target-" "$scratch" "$regressions" >"$log" 2>&1; then
      echo "fuzz check: $target FAILED (log: $log)"
      grep -E "ERROR|SUMMARY|Test unit written" "$log" || tail -20 "$log"
      failed=1
    else
      grep -E "^stat::number_of_executed_units|^Done" "$log" || true
    fi
  else
    corpus="$build/corpus/$target"
    mkdir -p "$corpus" "$build/crashes"
    cp -n "$build/seeds/$target"/* "$corpus"/ 2>/dev/null || true
    echo "fuzzing $target for $seconds s (corpus $corpus)"
    nice -n 19 "$program" "${common[@]}" -max_total_time="$seconds" \
      -artifact_prefix="$build/crashes/$target-" "$corpus" "$regressions" || failed=1
  fi
done
exit $failed
