#!/usr/bin/env bash
# Hostile provisioning files with very many attributes on one element,
# against the agent with its default settings: for each, the POST's status
# and time and how long a GET sent meanwhile waits; the same of a document
# type declaration with 60,000 defaulted attributes and of compressed bodies
# that inflate to 128 MB (xz) and 64 MB (gzip), with the agent's peak
# resident size; then the largest file within the attribute bound (the
# default body limit filled with elements at the bound), posted and
# re-provisioned, and a hostile file placed in the configuration folder,
# re-provisioned.
#   bench/attribute-bound/run.sh [build-dir]
# Goal: no GET waits more than about a second; hostile files are refused
# (400), a declaration or a compressed body does not parse (200, no flag)
# and is never inflated (the peak stays near the idle size); the file within
# the bound is taken and re-provisioned.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build-bench}"

source "$root/bench/common/road.sh"
enter_road_bench attribute
bound="$(sed -n 's/.*kMostAttributesPerElement = \([0-9]*\);.*/\1/p' "$root/OrvaRpClient/XmlFileHandler.h")"
config="$work/gateway/config"

# make.py COUNT PER_ELEMENT LIMIT PATH: one element with COUNT attributes,
# or (PER_ELEMENT > 0) as many lines with PER_ELEMENT attributes each as fit
# LIMIT bytes; every line holds an aor. Names as short as can be.
cat >"$work/make.py" <<'PY'
import itertools, string, sys
count, per_element, limit, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def names():
    letters = string.ascii_letters
    for size in itertools.count(1):
        for t in itertools.product(letters, repeat=size):
            yield ''.join(t)
def line(n, aor):
    return '<line ' + ' '.join(f'{a}=""' for a in itertools.islice(names(), n)) + f'><aor>{aor}</aor></line>'
head, tail = '<pdl><userAgents>', '</userAgents></pdl>'
if per_element == 0:
    body = head + line(count, 101) + tail
else:
    one, parts, used, aor = line(per_element, 0), [head], len(head) + len(tail), 100
    while used + len(one) + 8 <= limit:
        parts.append(one.replace('<aor>0</aor>', f'<aor>{aor}</aor>')); used += len(parts[-1]); aor += 1
    body = ''.join(parts) + tail
open(path, 'w').write(body)
PY

count_of() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
more_than() { (( $(count_of "$1" "$2") > $3 )); }

start_road
url="http://127.0.0.1:$http_port"
bu wait-search

# post FILE: the POST's status and time, and the time of a GET sent 50 ms
# after it.
post() {
  local start get_start
  start="$(now_ms)"
  curl -s -o /dev/null -w '%{http_code}' --max-time 300 --data-binary @"$1" "$url/orvanta-40917.pdl" >"$work/status" &
  local poster=$!
  sleep 0.05
  get_start="$(now_ms)"
  curl -s -o /dev/null --max-time 300 "$url/x.ddl"
  local get_ms=$(( $(now_ms) - get_start ))
  wait "$poster"
  printf '   %-44s %s in %6d ms; a GET meanwhile waited %6d ms\n' "$(basename "$1") ($(stat -c %s "$1") bytes)" \
    "$(cat "$work/status")" $(( $(now_ms) - start )) "$get_ms"
}

echo "== one element with many attributes (bound $bound, body limit $default_limit)"
for count in 30000 60000 140000; do
  python3 "$work/make.py" "$count" 0 0 "$work/attributes-$count.pdl"
  post "$work/attributes-$count.pdl"
done

peak_mb() { awk '$1 == "VmHWM:" { printf "%d", $2 / 1024 }' "/proc/$agent_pid/status"; }
echo "== a declaration and compressed bodies (peak resident size before them: $(peak_mb) MB)"
python3 - "$work" <<'PY'
import gzip, lzma, sys
work = sys.argv[1]
attributes = ' '.join(f'a{i} CDATA "v"' for i in range(60000))
open(f'{work}/doctype-60000-defaults.pdl', 'w').write(
    f'<?xml version="1.0"?>\n<!DOCTYPE pdl [<!ATTLIST line {attributes}>]>\n'
    '<pdl><userAgents><line><aor>101</aor></line></userAgents></pdl>\n')
def inflating_to(size):
    line = b'<line><aor>101</aor></line>'
    return b'<pdl><userAgents>' + line * (size // len(line)) + b'</userAgents></pdl>'
open(f'{work}/xz-128MB.pdl', 'wb').write(lzma.compress(inflating_to(128 << 20)))
open(f'{work}/gzip-64MB.pdl', 'wb').write(gzip.compress(inflating_to(64 << 20), 9))
PY
for name in doctype-60000-defaults xz-128MB gzip-64MB; do
  post "$work/$name.pdl"
  echo "     peak resident size so far: $(peak_mb) MB"
done

echo "== files as large as the body limit: lines of one attribute, then of $bound (the largest file within the bound)"
python3 "$work/make.py" 0 1 "$default_limit" "$work/one-attribute-lines.pdl"
post "$work/one-attribute-lines.pdl"
python3 "$work/make.py" 0 "$bound" "$default_limit" "$work/within-bound.pdl"
post "$work/within-bound.pdl"
runs="$(count_of "$log" "Process Exit Code")"
start="$(now_ms)"
bu announce
wait_for 300 "the re-provisioning to end" more_than "$log" "Process Exit Code" $(( runs + 1 ))
echo "   re-provisioned with it in $(( $(now_ms) - start )) ms" \
  "($(grep -c '<registration_entry>' "$config/sip-client-registration.xml") registration entries)"

echo "== a hostile file placed in the configuration folder"
# A small file posted raises the flag; the hostile one then takes its place.
printf '<pdl><userAgents><line><aor>101</aor></line></userAgents></pdl>' >"$work/small.pdl"
flags="$(count_of "$log" "New PDL file recieved from BU.")"
curl -s -o /dev/null --data-binary @"$work/small.pdl" "$url/orvanta-40917.pdl"
wait_for 30 "the flag" more_than "$log" "New PDL file recieved from BU." "$flags"
cp "$work/attributes-140000.pdl" "$config/orvanta-40917.pdl"
refused="XmlFileHandler::ReadFile(): Unable to load XML document into the parser"
refusals="$(count_of "$log" "$refused")"
start="$(now_ms)"
bu announce
wait_for 300 "the registration step to refuse it" more_than "$log" "$refused" "$refusals"
echo "   refused by the registration step in $(( $(now_ms) - start )) ms"
echo x >&4
