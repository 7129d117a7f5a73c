#!/usr/bin/env bash
# Builds everything and runs every test: the main build (engine, processor, plug-in
# formats in a real host), then the engine again under AddressSanitizer with
# UndefinedBehaviorSanitizer (a debug build: the checks of the thread marks are live)
# and under ThreadSanitizer, the processor's tests under both as well, and the readers
# of outside data under libFuzzer.
#
# ThreadSanitizer runs the tests labelled `threads`: every test but those of the
# suites listed as single-threaded (cmake/Tests.cmake), which the main build checks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j2

bash scripts/build.sh build-asan -DHW_ENGINE_ONLY=ON -DHW_SANITIZE=address,undefined,float-cast-overflow -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j2

bash scripts/build.sh build-tsan -DHW_ENGINE_ONLY=ON -DHW_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j2 --no-tests=error -L '^threads$'

# The processor's tests (with the JUCE shared code they need, not the plug-in formats)
# under AddressSanitizer + UndefinedBehaviorSanitizer with leak detection (a debug
# build), then those labelled `threads` under ThreadSanitizer.
processor_tree() {
  local dir="$1"
  shift
  local generator=()
  if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
  cmake -S . -B "$dir" "${generator[@]}" "$@" >/dev/null
  cmake --build "$dir" --target processor_tests -j"$(nproc)"
}
processor_tree build-asan-processor -DHW_SANITIZE=address,undefined,float-cast-overflow -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan-processor --output-on-failure -j2 -L '^processor$'

processor_tree build-tsan-processor -DHW_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan-processor --output-on-failure -j2 --no-tests=error -L '^processor$' -L '^threads$'

# The readers of outside data under libFuzzer: every regression input and seed, then a
# short fixed run per target.
bash scripts/fuzz.sh --check
