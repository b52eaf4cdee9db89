#!/usr/bin/env bash
# GETs of the device description per second over keep-alive connections, the
# agent against nginx with one worker serving the same file, in one run; then
# where the agent's time goes (perf when it works, and the measured cost of
# one log append against the time of one request).
#   bench/http/run.sh [build-dir]
# Settings: DURATION (default 10s), CONNECTIONS (16), THREADS (2).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build-bench}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-16}"
threads="${THREADS:-2}"

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (see scripts/setup.sh)" >&2; exit 2; }
done

echo "== building in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target OrvaRpClient bench_http_log_append >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/http-bench-XXXXXX")"
chmod 755 "$work"  # nginx's worker may run as another user
agent_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$agent_pid" ]] && kill "$agent_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

eval "$("$root/examples/make-install.sh" "$work")"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
agent_port="$(free_port)"
nginx_port="$(free_port)"
config="$work/gateway/config"
ddl_name="orvanta-40917.ddl"

# The console agent runs until a key arrives: its input is a pipe held open.
mkfifo "$work/keys"
"$build/OrvaRpClient/OrvaRpClient" -http_port "$agent_port" <"$work/keys" >"$work/agent.out" 2>&1 &
agent_pid=$!
exec 3>"$work/keys"

cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx-access.log;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $config;
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" 2>>"$work/nginx-error.log" &
nginx_pid=$!

wait_for() {
  for _ in $(seq 1 200); do
    curl -sf -o /dev/null "http://127.0.0.1:$1/$ddl_name" && return 0
    sleep 0.05
  done
  echo "run.sh: nothing answers on port $1" >&2
  cat "$work/agent.out" "$work/nginx-error.log" >&2 || true
  exit 1
}
wait_for "$agent_port"
wait_for "$nginx_port"
cmp -s <(curl -s "http://127.0.0.1:$agent_port/$ddl_name") <(curl -s "http://127.0.0.1:$nginx_port/$ddl_name") ||
  { echo "run.sh: the two servers send different files" >&2; exit 1; }
echo "== file: $ddl_name, $(stat -c %s "$config/$ddl_name") bytes; wrk -t$threads -c$connections -d$duration"

run_wrk() { wrk -t"$threads" -c"$connections" -d"$duration" "http://127.0.0.1:$1/$ddl_name"; }
field() { awk -v key="$1" '$1 == key { print $2 }'; }

log="$WINDIR/OrvaRpClient.log"
log_lines_before="$(wc -l <"$log")"
agent_result="$(run_wrk "$agent_port")"
log_lines_after="$(wc -l <"$log")"
nginx_result="$(run_wrk "$nginx_port")"

echo "-- agent";  echo "$agent_result" | sed 's/^/   /'
echo "-- nginx (1 worker)"; echo "$nginx_result" | sed 's/^/   /'
agent_rps="$(echo "$agent_result" | field Requests/sec:)"
nginx_rps="$(echo "$nginx_result" | field Requests/sec:)"
agent_requests="$(echo "$agent_result" | awk '/requests in/ { print $1 }')"
echo
printf '== requests/s: agent %s, nginx %s, agent/nginx = %.3f\n' "$agent_rps" "$nginx_rps" \
  "$(python3 -c "print($agent_rps / $nginx_rps)")"

echo
echo "== where the agent's time goes"
lines_per_request="$(python3 -c "print(round(($log_lines_after - $log_lines_before) / max($agent_requests, 1), 2))")"
append_us="$("$build/bench/http/bench_http_log_append" --benchmark_format=csv 2>/dev/null |
  awk -F, '/BM_LogAppend/ { print $3 }')"
python3 - "$agent_rps" "$lines_per_request" "$append_us" <<'PY'
import sys
rps, lines, append_us = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
per_request_us = 1e6 / rps
print(f"   one request takes {per_request_us:.1f} us of the receive thread (it serves one at a time)")
print(f"   log lines appended per request: {lines}; one append (path check, write): {append_us:.1f} us")
print(f"   log appends: {lines * append_us:.1f} us per request = {100 * lines * append_us / per_request_us:.0f}% of it")
PY

if command -v perf >/dev/null && perf record -o "$work/probe.data" -e cpu-clock true >/dev/null 2>&1; then
  echo "   perf profile of the agent under the same load (self time, top entries):"
  perf record -o "$work/perf.data" -e cpu-clock --call-graph dwarf,16384 -p "$agent_pid" -- sleep 5 >/dev/null 2>&1 &
  perf_pid=$!
  sleep 0.5
  wrk -t"$threads" -c"$connections" -d4s "http://127.0.0.1:$agent_port/$ddl_name" >/dev/null
  wait "$perf_pid" || true
  perf report -i "$work/perf.data" --stdio --no-children --sort sym 2>/dev/null |
    grep -E '^ +[0-9.]+%' | head -15 | cut -c1-150 | sed 's/^/   /' || true
  echo "   inclusive time of the agent's own steps (with what they call):"
  perf report -i "$work/perf.data" --stdio --children --sort sym 2>/dev/null |
    grep -E '^ +[0-9.]+%' |
    grep -E 'log_printf|log_wprintf|AppendToLogFile|console_printf|CRpHttpServer::|SocketHttpApi::|Connection::|io_context::run' |
    head -12 | cut -c1-150 | sed 's/^/   /' || true
else
  echo "   (perf is not usable here; only the log append figures above)"
fi
exec 3>&-
