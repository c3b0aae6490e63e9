#!/usr/bin/env bash
# System calls per "getResults" request of a client that closes after each answer (curl -0,
# HTTP/1.0), counted on the request port's threads only (those that accept, send or shut
# down a connection), with meters dialled in. Run by hand on a Release build, never as a test:
#   taskset -c 4-7 unshare -n -- bash -c "ip link set lo up && bench/close_syscalls.sh build-rel"
# Settings (environment): CLOSE_REQUESTS (400), CLOSE_METERS (10), COMPARE_SERVICE (another
# executable to measure, e.g. an older one; its assets are the build's). Needs strace, curl and
# python3. The service runs from a temporary copy in the build folder on loopback ports of its
# own; nothing else is touched.
set -euo pipefail

build=$(cd "${1:?usage: close_syscalls.sh <release build folder>}" && pwd)
requests=${CLOSE_REQUESTS:-400}
meters=${CLOSE_METERS:-10}
serviceExe=${COMPARE_SERVICE:-$build/tavrix}

work=$(mktemp -d "$build/close_syscalls.XXXXXX")
servicePid=
meterPids=()
cleanup() {
    local pid
    for pid in "${meterPids[@]}"; do kill -TERM "$pid" 2> /dev/null || true; done
    for pid in "${meterPids[@]}"; do wait "$pid" 2> /dev/null || true; done
    if [[ -n $servicePid ]] && kill -0 "$servicePid" 2> /dev/null; then
        kill -TERM "$servicePid"
        wait "$servicePid" 2> /dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

dir=$work/service
mkdir -p "$dir"
cp "$serviceExe" "$dir/tavrix"
cp -r "$build/assets" "$dir/assets"
tcpPort=18931
devicePort=18933
cat > "$dir/config.json" << JSON
{"app": {"tcpPort": $tcpPort, "wsPort": 18932, "deviceTcpPort": $devicePort, "deviceTcpServer": true, "echo": false}}
JSON
(cd "$dir" && exec ./tavrix > stdout.txt 2> stderr.txt) &
servicePid=$!
for _ in $(seq 300); do
    grep -q "Tavrix is ready!" "$dir/stdout.txt" 2> /dev/null && break
    sleep 0.1
done

ask() {
    curl -s -0 --max-time 60 -H 'Content-Type: application/json' --data-binary '{"Request": "getResults"}' \
        "http://127.0.0.1:$tcpPort/" || true
}

for ((i = 0; i < meters; i++)); do
    "$build/tests/support/simulated_meter" --tcp "127.0.0.1:$devicePort" --type 677 \
        --serial $((600000 + i)) --measuring --redial 1000 \
        --bind "127.0.$((1 + i / 250)).$((1 + i % 250))" > /dev/null 2>&1 &
    meterPids+=($!)
done
seen=0
for _ in $(seq 600); do
    seen=$(ask | grep -o '"serial"' | wc -l || true)
    [[ $seen -ge $meters ]] && break
    sleep 0.2
done
sleep 2

strace -f -qq -p "$servicePid" -o "$work/trace" &
tracer=$!
sleep 1
for ((i = 0; i < requests; i++)); do ask > /dev/null; done
sleep 1
kill -INT "$tracer"
wait "$tracer" 2> /dev/null || true

echo "close_syscalls: $requests requests, $seen meters answering, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/trace" "$requests" << 'PY'
import collections, re, sys
path, n = sys.argv[1], int(sys.argv[2])
calls = collections.defaultdict(collections.Counter)
start = re.compile(r'^(\d+)\s+(\w+)\(')  # a call's start line; "<... resumed>" halves are not counted again
for line in open(path):
    m = start.match(line)
    if m:
        calls[m.group(1)][m.group(2)] += 1
port = collections.Counter()
threads = 0
for counts in calls.values():
    if counts['accept'] or counts['accept4'] or counts['sendmsg'] or counts['shutdown']:
        port += counts
        threads += 1
print(f"  request port threads: {threads}; calls per request:")
for name, count in port.most_common():
    print(f"    {name:18s} {count / n:6.2f}")
print(f"    {'total':18s} {sum(port.values()) / n:6.2f}")
PY
