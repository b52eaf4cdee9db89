#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ (a clang build, by default in
# build-fuzz/) and runs each over its seed corpus for a number of executions,
# then prints for every target the executions made and the crashes found.
# Exits 1 when any target crashed (a sanitizer report, a leak, a time-out or
# running out of memory counts as one) or did not run.
#   fuzz/run.sh [--runs N] [--build-dir DIR] [name ...]
# --runs: executions per target (default $FUZZ_RUNS, else 10000000); names:
# only those targets (default: all).  A target stops at its first crash; the
# input that caused it is kept in DIR/fuzz-artifacts/<name>/ and the fuzzer's
# output in DIR/fuzz-logs/<name>.log, both made anew at each run.  New inputs
# found on the way go to a temporary folder: the seed corpus is only read.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${FUZZ_RUNS:-10000000}"
build_dir="$root/build-fuzz"
names=()
while (($#)); do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    -h|--help) sed -n '2,12p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) names+=("$1"); shift ;;
  esac
done
[[ $runs =~ ^[0-9]+$ ]] || { echo "fuzz: --runs takes a number of executions, not '$runs'" >&2; exit 2; }

"$root/scripts/setup.sh" "$build_dir" fuzz fuzz-targets >/dev/null
manifest="$build_dir/fuzz/targets.tsv"

work="$(mktemp -d "${TMPDIR:-/tmp}/fuzz-XXXXXX")"
trap 'rm -rf "$work"' EXIT

failed=0
ran=0
printf '%-16s %12s %8s\n' target executions crashes
while IFS=$'\t' read -r name program corpus; do
  [[ -n $name ]] || continue
  if ((${#names[@]})) && [[ " ${names[*]} " != *" $name "* ]]; then continue; fi
  ran=$((ran + 1))
  artifacts="$build_dir/fuzz-artifacts/$name"
  log="$build_dir/fuzz-logs/$name.log"
  rm -rf "$artifacts"
  mkdir -p "$artifacts" "$(dirname "$log")" "$work/$name"
  status=0
  "$program" -runs="$runs" -timeout=25 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$work/$name" "$corpus" >"$log" 2>&1 || status=$?
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  crashes="$(find "$artifacts" -type f | wc -l)"
  printf '%-16s %12s %8s\n' "$name" "${executions:-?}" "$crashes"
  if ((crashes)); then
    find "$artifacts" -type f -printf '  input: %p\n'
    echo "  output: $log"
    failed=1
  elif ((status)) || [[ -z $executions ]]; then
    echo "  ended with status $status without a crash input; output: $log"
    tail -n 20 "$log" | sed 's/^/  | /'
    failed=1
  fi
done <"$manifest"

if ((ran == 0)); then
  echo "fuzz: no target ran (${names[*]:-none built})" >&2
  exit 1
fi
if ((failed)); then
  echo "fuzz: a target failed" >&2
  exit 1
fi
echo "fuzz: every target ran without a crash"
