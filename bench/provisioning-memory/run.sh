#!/usr/bin/env bash
# Memory of one re-provisioning with the largest provisioning file the agent
# takes with its default settings: the file (one short aor per line, up to
# the default body limit) is posted by the base-unit simulator, then the
# base unit announces itself and the agent writes the registration and
# routing files and restarts the gateway. Prints the agent's resident size
# when idle, its peak while taking the file and while re-provisioning, its
# size afterwards, and the times.
#   bench/provisioning-memory/run.sh [build-dir]
# Settings: BODY_BYTES (default: the server's default body limit).
# Goal: peak under 256 MB; afterwards near the idle size.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build-bench}"

source "$root/bench/common/road.sh"
enter_road_bench provisioning
body_bytes="${BODY_BYTES:-$default_limit}"
install="$work/gateway"

# As many lines as fit, then blanks up to the exact size.
python3 - "$body_bytes" "$work/big.pdl" <<'PY'
import sys
size, path = int(sys.argv[1]), sys.argv[2]
head, tail = '<?xml version="1.0" encoding="UTF-8"?>\n<pdl><userAgents>\n', '</userAgents></pdl>\n'
parts, used, n = [head], len(head) + len(tail), 0
while True:
    line = f'<line><aor>{n}</aor></line>\n'
    if used + len(line) > size: break
    parts.append(line); used += len(line); n += 1
parts.append(' ' * (size - used)); parts.append(tail)
open(path, 'w').write(''.join(parts))
PY
aors="$(grep -c '<aor>' "$work/big.pdl")"
echo "== provisioning file: $(stat -c %s "$work/big.pdl") bytes, $aors aors (body limit $body_bytes)"

has() { grep -qF -- "$2" "$1" 2>/dev/null; }
twice() { (( $(grep -cF -- "$2" "$1" 2>/dev/null || true) >= 2 )); }
status_kb() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$agent_pid/status"; }
reset_peak() { echo 5 > "/proc/$agent_pid/clear_refs"; }
mb() { python3 -c "print(f'{$1 / 1024:.1f} MB')"; }

start_road
bu wait-search
idle_kb="$(status_kb VmRSS)"

# curl posts it as the base unit would (the simulator reads echoes of a few
# megabytes at most).
reset_peak
start="$(now_ms)"
status="$(curl -s -o /dev/null -w '%{http_code}' --data-binary @"$work/big.pdl" \
  "http://127.0.0.1:$http_port/orvanta-40917.pdl")"
[[ $status == 200 ]] || { echo "run.sh: the post was answered $status" >&2; exit 1; }
wait_for 120 "the agent to take the provisioning file" has "$log" "New PDL file recieved from BU."
post_ms=$(( $(now_ms) - start ))
post_peak_kb="$(status_kb VmHWM)"
post_after_kb="$(status_kb VmRSS)"

reset_peak
start="$(now_ms)"
bu announce
wait_for 300 "the re-provisioning to end" twice "$log" "Process Exit Code"
reprovision_ms=$(( $(now_ms) - start ))
reprovision_peak_kb="$(status_kb VmHWM)"
after_kb="$(status_kb VmRSS)"
entries="$(grep -c '<registration_entry>' "$install/config/sip-client-registration.xml" || true)"

echo "== registration file: $(stat -c %s "$install/config/sip-client-registration.xml") bytes, $entries entries"
echo "   idle RSS:                    $(mb "$idle_kb")"
echo "   peak RSS taking the file:    $(mb "$post_peak_kb")  (${post_ms} ms)"
echo "   RSS after taking the file:   $(mb "$post_after_kb")"
echo "   peak RSS re-provisioning:    $(mb "$reprovision_peak_kb")  (${reprovision_ms} ms)"
echo "   RSS after re-provisioning:   $(mb "$after_kb")"
peak_kb=$(( post_peak_kb > reprovision_peak_kb ? post_peak_kb : reprovision_peak_kb ))
verdict=$(( peak_kb < 256 * 1024 ? 1 : 0 ))
echo "== peak $(mb "$peak_kb") ($([[ $verdict == 1 ]] && echo "under" || echo "OVER") 256 MB);" \
  "after $(mb "$after_kb") against idle $(mb "$idle_kb")"
echo x >&4
