#!/usr/bin/env bash
# Latency of a POST of the provisioning file, from its first byte sent to
# the end of its echo, with the agent's default settings: a small body (a
# base unit's file of a few lines) and one as large as the default body
# limit (1 MiB), each posted again and again over one keep-alive connection.
# The sample install lies on disk (under the build folder, not $TMPDIR,
# which may be a tmpfs), since what a POST costs is mostly its flushes.
# Prints the median and mean per size.
#   bench/post-latency/run.sh [build-dir]
# Settings: BASELINE_AGENT (another build's OrvaRpClient: the two run side by
# side on the same install, taking turns round after round, and the ratio
# of their medians is printed), ROUNDS (default 5), SMALL_POSTS and
# LARGE_POSTS (per round; default 200 and 20), POST_BENCH_DIR (where the
# install goes; default the build folder).
# Goal: within about 1.1x of the build before the stored file and its
# folder were flushed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build-bench}"
rounds="${ROUNDS:-5}" small_posts="${SMALL_POSTS:-200}" large_posts="${LARGE_POSTS:-20}"

source "$root/bench/common/road.sh"
mkdir -p "${POST_BENCH_DIR:-$build}"
TMPDIR="$(cd "${POST_BENCH_DIR:-$build}" && pwd)" enter_road_bench post-latency
file_system="$(stat -f -c %T "$work")"
echo "== install in $work ($file_system)"
[[ $file_system == tmpfs ]] && echo "   warning: a tmpfs has no flushes to measure; set POST_BENCH_DIR" >&2

python3 - "$work/small.pdl" "$work/large.pdl" "$default_limit" <<'PY'
import sys
small, large, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
head, tail = '<?xml version="1.0" encoding="UTF-8"?>\n<pdl><userAgents>\n', '</userAgents></pdl>\n'
def lines(n): return ''.join(f'<line><aor>{100 + i}</aor></line>\n' for i in range(n))
open(small, 'w').write(head + lines(4) + tail)
parts, used, n = [head], len(head) + len(tail), 0
while True:
    line = f'<line><aor>{n}</aor></line>\n'
    if used + len(line) > limit: break
    parts.append(line); used += len(line); n += 1
open(large, 'w').write(''.join(parts) + tail)
PY

# post.py PORT FILE COUNT: COUNT POSTs of FILE over one connection (one
# more before them, not counted); prints the times in ms, one per line.
cat >"$work/post.py" <<'PY'
import http.client, sys, time
port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
body = open(path, 'rb').read()
connection = http.client.HTTPConnection('127.0.0.1', port, timeout=60)
for i in range(count + 1):
    start = time.perf_counter()
    connection.request('POST', '/orvanta-40917.pdl', body)
    reply = connection.getresponse()
    echo = reply.read()
    took = (time.perf_counter() - start) * 1000
    if reply.status != 200 or echo != body:
        sys.exit(f'POST answered {reply.status} with {len(echo)} bytes')
    if i: print(f'{took:.4f}')
PY

# start_agent PROGRAM NAME: the console agent on a free port; sets the
# port in ports[NAME].
declare -A ports
start_agent() {
  local port
  port="$(free_port)"
  mkfifo "$work/$2.in"
  "$1" -http_port "$port" <"$work/$2.in" >"$work/$2.out" 2>&1 &
  agent_pid="$agent_pid $!"
  eval "exec {fd}>\"$work/$2.in\""
  wait_for 30 "the agent $2 to serve" curl -sf -o /dev/null "http://127.0.0.1:$port/x.ddl"
  ports[$2]="$port"
}
names=(current)
start_agent "$agent" current
if [[ -n ${BASELINE_AGENT:-} ]]; then
  names+=(baseline)
  start_agent "$BASELINE_AGENT" baseline
fi

for round in $(seq "$rounds"); do
  for name in "${names[@]}"; do
    python3 "$work/post.py" "${ports[$name]}" "$work/small.pdl" "$small_posts" >>"$work/$name-small.ms"
    python3 "$work/post.py" "${ports[$name]}" "$work/large.pdl" "$large_posts" >>"$work/$name-large.ms"
  done
done

# summary FILE: median and mean of the times in FILE.
summary() {
  python3 - "$1" <<'PY'
import statistics, sys
times = [float(line) for line in open(sys.argv[1])]
print(f'{statistics.median(times):.3f} {statistics.mean(times):.3f} {len(times)}')
PY
}
for size in small large; do
  echo "== $size body ($(stat -c %s "$work/$size.pdl") bytes)"
  for name in "${names[@]}"; do
    read -r median mean count < <(summary "$work/$name-$size.ms")
    printf '   %-8s median %8.3f ms, mean %8.3f ms over %d POSTs\n' "$name" "$median" "$mean" "$count"
    eval "median_$name=$median"
  done
  if [[ -n ${BASELINE_AGENT:-} ]]; then
    python3 -c "import sys; print(f'   current / baseline: {float(sys.argv[1]) / float(sys.argv[2]):.2f}x')" \
      "$median_current" "$median_baseline"
  fi
done
