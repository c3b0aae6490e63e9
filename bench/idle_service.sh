#!/usr/bin/env bash
# The idle service (no meter, no client): processor time used and wake-ups of the main thread
# per second over a stretch of time. Run by hand on a Release build, never as a test:
#   unshare -n -- bash -c "ip link set lo up && bench/idle_service.sh build/tavrix 600"
# The program runs from a temporary copy beside its assets (its folder is its data folder),
# on loopback ports of its own; nothing else is touched.
set -euo pipefail

exe=${1:?usage: idle_service.sh <path to tavrix> [seconds]}
seconds=${2:-600}
dir=$(mktemp -d)
pid=
cleanup() {
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid"
        wait "$pid" || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT

cp "$exe" "$dir/tavrix"
cp -r "$(dirname "$exe")/assets" "$dir/assets"
cat > "$dir/config.json" <<JSON
{"app": {"tcpPort": 18700, "wsPort": 18701, "deviceTcpServer": false, "activeUI": true}}
JSON

cd "$dir"
./tavrix > stdout.txt 2> stderr.txt &
pid=$!
for _ in $(seq 300); do
    grep -q "Tavrix is ready!" stdout.txt 2>/dev/null && break
    sleep 0.1
done
grep -q "Tavrix is ready!" stdout.txt || { echo "the service did not get ready" >&2; cat stderr.txt >&2; exit 1; }
sleep 5  # let the start-up settle

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
wakeups() {
    awk '/^voluntary_ctxt_switches|^nonvoluntary_ctxt_switches/ {n += $2} END {print n}' "/proc/$pid/task/$pid/status"
}
threads() { ls "/proc/$pid/task" | wc -l; }

cpu0=$(cpu); wake0=$(wakeups); t0=$(date +%s.%N)
sleep "$seconds"
cpu1=$(cpu); wake1=$(wakeups); t1=$(date +%s.%N)

awk -v c0="$cpu0" -v c1="$cpu1" -v w0="$wake0" -v w1="$wake1" -v t0="$t0" -v t1="$t1" \
    -v hz="$ticks" -v th="$(threads)" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
    s = t1 - t0
    printf "idle for %.0f s, %d threads, machine load %s\n", s, th, load
    printf "processor time: %.2f s (%.3f %% of one core)\n", (c1 - c0) / hz, 100 * (c1 - c0) / hz / s
    printf "main thread wake-ups: %.2f per second\n", (w1 - w0) / s
}'
