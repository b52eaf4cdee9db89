#!/usr/bin/env bash
# The provisioning road, end to end: sets up and builds, makes a sample
# gateway install in a temporary folder, starts the agent on it, plays the
# Response Point base unit with the simulator (fetch the device description,
# post the provisioning file, announce itself), waits for the re-provisioning,
# prints what the agent wrote and what it ran, and ends the agent.
#   scripts/demo.sh            (ORVA_DEMO_BUILD_DIR: build folder, default build/;
#                               ORVA_DEMO_HTTP_PORT: the agent's port, default a free one)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${ORVA_DEMO_BUILD_DIR:-$root/build}"

echo "== building the agent and its tools in $build_dir"
"$root/scripts/setup.sh" "$build_dir" "" OrvaRpClient agent-tools
agent="$build_dir/OrvaRpClient/OrvaRpClient"
base_unit="$build_dir/tools/base-unit/base-unit"

place="$(mktemp -d "${TMPDIR:-/tmp}/orva-demo.XXXXXX")"
eval "$("$root/examples/make-install.sh" "$place")"
install="$place/gateway"
log="$WINDIR/OrvaRpClient.log"
bu_address=127.0.0.2
echo "== sample install in $install (log: $log)"

agent_pid="" bu_pid=""
finish() {
  exec 3>&- 4>&- 2>/dev/null || true
  for pid in $agent_pid $bu_pid; do kill "$pid" 2>/dev/null || true; done
}
trap finish EXIT

# wait_for <seconds> <what> <command...>: polls the command every 0.1 s.
wait_for() {
  local deadline=$(( SECONDS + $1 )) what="$2"
  shift 2
  until "$@"; do
    if (( SECONDS >= deadline )); then
      echo "demo: timed out waiting for $what" >&2
      echo "--- agent output (tail)" >&2; tail -n 20 "$place/agent.out" >&2 || true
      echo "--- base unit output" >&2; cat "$place/base-unit.out" >&2 || true
      echo "--- agent log (tail)" >&2; tail -n 20 "$log" >&2 || true
      exit 1
    fi
    sleep 0.1
  done
}
has() { grep -qF -- "$2" "$1" 2>/dev/null; }
twice() { (( $(grep -cF -- "$2" "$1" 2>/dev/null || true) >= 2 )); }
runs() { [[ -f "$install/gateway-runs.log" ]] && (( $(wc -l < "$install/gateway-runs.log") >= 2 )); }

port_in_use() { (exec 5<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
http_port="${ORVA_DEMO_HTTP_PORT:-}"
if [[ -z "$http_port" ]]; then
  for http_port in $(seq 18888 18999); do port_in_use "$http_port" || break; done
fi

# The base unit lives at another loopback address and takes its commands on a pipe.
mkfifo "$place/base-unit.in" "$place/agent.in"
"$base_unit" --address "$bu_address" --port-file "$place/base-unit.port" --aor 101 --aor 102 \
  --ddl-out "$place/fetched.ddl" --stdin < "$place/base-unit.in" > "$place/base-unit.out" 2>&1 &
bu_pid=$!
exec 3> "$place/base-unit.in"
wait_for 10 "the base unit to listen" test -s "$place/base-unit.port"
bu_port="$(cat "$place/base-unit.port")"
echo "== base unit simulator on $bu_address:$bu_port (UDP)"

echo "== starting the agent on port $http_port"
ORVA_BASE_UNIT_ADDRESS="$bu_address" ORVA_BASE_UNIT_PORT="$bu_port" \
  "$agent" -http_port "$http_port" < "$place/agent.in" > "$place/agent.out" 2>&1 &
agent_pid=$!
exec 4> "$place/agent.in"

bu() {  # bu <command>: runs one base-unit command and shows its answer
  echo "$1" >&3
  wait_for 40 "the base unit's '$1'" grep -qE "^(ok|failed) $1" "$place/base-unit.out"
  grep -E "^(ok|failed) $1" "$place/base-unit.out" | sed 's/^/   base unit: /'
  grep -qE "^ok $1" "$place/base-unit.out" || exit 1
}
bu wait-search
bu fetch
bu post
wait_for 20 "the agent to take the provisioning file" has "$log" "New PDL file recieved from BU."
bu announce
wait_for 90 "the gateway to be stopped and started" runs
wait_for 30 "the re-provisioning to end" twice "$log" "Process Exit Code"

echo
echo "== device description fetched by the base unit ($place/fetched.ddl)"
cat "$place/fetched.ddl"; echo
echo "== $install/config/sip-client-registration.xml"
cat "$install/config/sip-client-registration.xml"
echo "== $install/config/routing-rules.xml"
cat "$install/config/routing-rules.xml"
echo "== gateway program runs ($install/gateway-runs.log)"
cat "$install/gateway-runs.log"
echo "== the agent's log: its Info, Warning and Error lines"
grep -E ":(Info|Warning|Error):" "$log" | grep -v "argv\[" || true

echo "== ending the agent"
echo x >&4
exec 4>&-
for _ in $(seq 1 100); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
wait "$agent_pid" && echo "agent exited with 0" || echo "agent exited with $?"
agent_pid=""
echo quit >&3
exec 3>&-
wait "$bu_pid" || true
bu_pid=""
echo "== done; the place stays in $place (agent output: $place/agent.out)"
