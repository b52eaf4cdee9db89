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
# A report ends the program that saw it (exit code 66) and goes to a file of
# its own, so that one seen in a child process (the agent, the tools the
# agent's tests run) fails the run even where its test looks at no exit code.
tsan_reports="$root/build-tsan/tsan-reports"
rm -rf "$tsan_reports" && mkdir -p "$tsan_reports"
tsan_status=0
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$tsan_reports/report" \
  ctest --test-dir "$root/build-tsan" -L '^(engine|agent|agent-platform)$' --output-on-failure -j "$jobs" \
  --no-tests=error || tsan_status=$?
if compgen -G "$tsan_reports/report.*" >/dev/null; then
  cat "$tsan_reports"/report.*
  echo "ThreadSanitizer reports above (also in $tsan_reports)" >&2
  exit 1
fi
((tsan_status == 0)) || exit "$tsan_status"
# The libFuzzer targets (a clang build in build-fuzz/): a short, fixed run of
# each over its seed corpus; any crash or sanitizer report fails.
"$root/fuzz/run.sh" --runs 20000
echo "all tests passed"
