#!/usr/bin/env bash
# Builds tail and its benchmark, makes a 1 GiB log in a temporary folder, and
# times ours against coreutils tail on it: the last 5 lines, then following
# while 200 MB are appended.  Prints both ratios.
#   bench/tail/run.sh [build-dir]     (default: build-tail-bench, a plain build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build_dir="${1:-$root/build-tail-bench}"
other_tail="$(command -v tail)"

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE= -DBUILD_BENCH=ON >/dev/null
cmake --build "$build_dir" --target tail tail_bench >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/tail-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# 1 GiB of log lines of 40 to 140 bytes.
awk 'BEGIN { srand(7); line = ""; for (i = 0; i < 140; i++) line = line "x";
             for (i = 0; i < 20000; i++) printf "%07d brimlet: %s\n", i, substr(line, 1, 23 + int(rand() * 100)) }' \
  > "$work/block"
while [ "$(stat -c %s "$work/big.log" 2>/dev/null || echo 0)" -lt $((1 << 30)) ]; do
  cat "$work/block" "$work/block" "$work/block" "$work/block" >> "$work/big.log"
done
truncate -s $((1 << 30)) "$work/big.log"
echo "tail: $other_tail ($("$other_tail" --version | head -n 1))"

"$build_dir/bench/tail/tail_bench" "$other_tail" "$work/big.log" "$work"
