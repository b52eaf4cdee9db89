#!/usr/bin/env bash
# A crowd part-way through its requests against the agent: every connection
# slot is held by a client that sent one byte of a head, half a head, or a
# head and the start of a body, each trickling a byte a second and coming
# back at once when the agent closes it. Meanwhile the base unit fetches the
# device description and posts a provisioning file, as it does, each sent at
# once; prints how long each takes, and how many crowd connections the
# agent closed to make room.
#   bench/http-crowd/run.sh [build-dir]
# Settings: DESCRIPTORS (the agent's descriptor limit, default 1024: 480
# connection slots), CROWD (clients, default one per slot), ROUNDS (3).
# Goal: each fetch and post answered within about a second.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build-bench}"
descriptors="${DESCRIPTORS:-1024}"
slots=$(( descriptors > 66 ? (descriptors - 64) / 2 : 1 ))
crowd="${CROWD:-$slots}"
rounds="${ROUNDS:-3}"

source "$root/bench/common/road.sh"
enter_road_bench crowd
ulimit -Sn "$descriptors"  # the agent's bound is taken from it at start

# crowd.py PORT COUNT STATUS: keeps COUNT connections part-way through their
# requests; writes "<connected> <closed by the agent>" to STATUS each second.
cat >"$work/crowd.py" <<'PY'
import resource, selectors, socket, sys, time
port, count, status = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
starts = [b"G",
          b"GET /crowd.ddl HTTP/1.1\r\nHost: crowd\r\nX-Slow: ",
          b"POST /crowd.pdl HTTP/1.1\r\nHost: crowd\r\nContent-Length: 1000000\r\n\r\n<pdl>"]
trickle = [b"E", b"a", b" "]
selector = selectors.DefaultSelector()
closed = 0
def connect(kind):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    selector.register(s, selectors.EVENT_WRITE, [kind, False])
for i in range(count):
    connect(i % len(starts))
last = time.monotonic()
while True:
    for key, events in selector.select(timeout=0.2):
        s, state = key.fileobj, key.data
        if not state[1]:  # connected: send the start
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                try:
                    s.send(starts[state[0]])
                    state[1] = True
                    selector.modify(s, selectors.EVENT_READ, state)
                    continue
                except OSError:
                    pass
        else:
            try:
                if s.recv(4096):
                    continue  # an answer (a refusal): the close follows
            except OSError:
                pass
        selector.unregister(s)
        s.close()
        closed += 1
        connect(state[0])
    now = time.monotonic()
    if now - last >= 1:
        last = now
        live = 0
        for key in list(selector.get_map().values()):
            if key.data[1]:
                live += 1
                try:
                    key.fileobj.send(trickle[key.data[0]])
                except OSError:
                    pass
        with open(status, "w") as out:
            out.write(f"{live} {closed}\n")
PY

start_road
bu wait-search
python3 "$work/crowd.py" "$http_port" "$crowd" "$work/crowd.status" &
crowd_pid=$!
trap 'kill $crowd_pid 2>/dev/null || true; leave_road_bench' EXIT
wait_for 60 "the crowd to connect" test -s "$work/crowd.status"
sleep 2  # a few trickles: every slot is held part-way
read -r live closed <"$work/crowd.status"
echo "== agent: $descriptors descriptors, $slots connection slots; crowd: $crowd clients, $live connected," \
  "$closed closed by the agent so far"

# timed COMMAND: hands the base unit a command again and prints the
# milliseconds until its next "ok" line.
timed() {
  local done_before start
  done_before="$(grep -cE "^(ok|failed) $1" "$work/base-unit.out" || true)"
  start="$(now_ms)"
  echo "$1" >&3
  wait_for 300 "the base unit's '$1'" more_than "$work/base-unit.out" "^(ok|failed) $1" "$done_before"
  echo $(( $(now_ms) - start ))
  grep -E "^failed $1" "$work/base-unit.out" >&2 && exit 1
  return 0
}
more_than() { (( $(grep -cE "$2" "$1" || true) > $3 )); }

worst=0
for round in $(seq 1 "$rounds"); do
  fetch_ms="$(timed fetch)"
  post_ms="$(timed post)"
  read -r live closed <"$work/crowd.status"
  echo "   round $round: fetch $fetch_ms ms, post $post_ms ms (crowd: $live connected, $closed closed by the agent)"
  (( fetch_ms > worst )) && worst=$fetch_ms
  (( post_ms > worst )) && worst=$post_ms
  sleep 1
done
echo "== slowest answer to the base unit: $worst ms ($( (( worst <= 1200 )) && echo "within" || echo "PAST") about a second)"
echo x >&4
