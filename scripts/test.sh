#!/usr/bin/env bash
# Sets everything up and runs every test: a plain build, a build under
# AddressSanitizer + UndefinedBehaviorSanitizer, the tests of every
# multi-threaded part (the media engine, the agent and the stand-ins it runs
# on) under ThreadSanitizer, and a short run of every fuzz target.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

"$root/scripts/setup.sh" "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

"$root/scripts/setup.sh" "$root/build-asan" address
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs"

"$root/scripts/setup.sh" "$root/build-tsan" thread engine-tests agent-tests
# A report ends the program that saw it with exit code 66, also the agent
# and the tools that the agent's tests run as child processes.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$root/build-tsan" -L '^(engine|agent|agent-platform)$' --output-on-failure -j "$jobs" \
  --no-tests=error
# The libFuzzer targets (a clang build in build-fuzz/): a short, fixed run of
# each over its seed corpus; any crash or sanitizer report fails.
"$root/fuzz/run.sh" --runs 20000
echo "all tests passed"
