# Shell helpers of the benchmarks that run the agent against the base-unit
# simulator on a sample install. Source it with root (the checkout) and
# build (the build folder) set, then call enter_road_bench.

# enter_road_bench NAME: checks for curl and python3, builds the agent and the tools, makes a sample
# install in a new temporary folder that goes, with the programs started,
# when the script ends; sets agent, base_unit, work, log and default_limit
# (the server's default body limit, as its source states it).
enter_road_bench() {
  for tool in curl python3; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (see scripts/setup.sh)" >&2; exit 2; }
  done
  echo "== building in $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target OrvaRpClient agent-tools >/dev/null
  agent="$build/OrvaRpClient/OrvaRpClient"
  base_unit="$build/tools/base-unit/base-unit"
  default_limit="$(( $(sed -n 's/.*max_body_bytes = \([0-9 *]*\);.*/\1/p' "$root/platform/httpapi/src/queue_core.h") ))"
  work="$(mktemp -d "${TMPDIR:-/tmp}/$1-bench-XXXXXX")"
  agent_pid="" bu_pid=""
  trap leave_road_bench EXIT
  eval "$("$root/examples/make-install.sh" "$work")"
  log="$WINDIR/OrvaRpClient.log"
}
leave_road_bench() {
  exec 3>&- 4>&- 2>/dev/null || true
  for pid in $agent_pid $bu_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# wait_for SECONDS WHAT COMMAND...: until COMMAND succeeds; on time-out
# shows the ends of the outputs and the log, and exits.
wait_for() {
  local deadline=$(( SECONDS + $1 )) what="$2"
  shift 2
  until "$@"; do
    if (( SECONDS >= deadline )); then
      echo "run.sh: timed out waiting for $what" >&2
      tail -n 20 "$work/agent.out" "$work/base-unit.out" "$log" >&2 || true
      exit 1
    fi
    sleep 0.05
  done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
now_ms() { date +%s%3N; }

# Starts the base unit at 127.0.0.2 (its commands on descriptor 3) and the
# console agent on a free port (its input on descriptor 4); sets bu_pid,
# agent_pid and http_port.
start_road() {
  mkfifo "$work/base-unit.in" "$work/agent.in"
  "$base_unit" --address 127.0.0.2 --port-file "$work/base-unit.port" --timeout-ms 300000 --stdin \
    <"$work/base-unit.in" >"$work/base-unit.out" 2>&1 &
  bu_pid=$!
  exec 3>"$work/base-unit.in"
  wait_for 10 "the base unit to listen" test -s "$work/base-unit.port"
  http_port="$(free_port)"
  ORVA_BASE_UNIT_ADDRESS=127.0.0.2 ORVA_BASE_UNIT_PORT="$(cat "$work/base-unit.port")" \
    "$agent" -http_port "$http_port" <"$work/agent.in" >"$work/agent.out" 2>&1 &
  agent_pid=$!
  exec 4>"$work/agent.in"
}

# bu COMMAND: hands the base unit a command and waits for its "ok" line;
# exits when it failed.
bu() {
  echo "$1" >&3
  wait_for 300 "the base unit's '$1'" grep -qE "^(ok|failed) $1" "$work/base-unit.out"
  grep -qE "^ok $1" "$work/base-unit.out" || { grep -E "^failed $1" "$work/base-unit.out" >&2; exit 1; }
}
