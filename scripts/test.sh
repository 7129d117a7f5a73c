#!/usr/bin/env bash
# Builds everything and runs every test: the main build (engine, processor, plug-in
# formats in a real host), then the engine again under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer.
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
  ctest --test-dir build-tsan --output-on-failure -j2

# The readers of outside data under libFuzzer: every regression input and seed, then a
# short fixed run per target.
bash scripts/fuzz.sh --check
