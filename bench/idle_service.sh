#!/usr/bin/env bash
# The idle service (no meter, no client): processor time used and wake-ups of the main thread
# per second over a stretch of time. Run by hand on a Release build, never as a test:
#   unshare -n -- bash -c "ip link set lo up && bench/idle_service.sh build/tavrix 600"
# With a number of meters (third argument), that many simulated meters (the tests'
# simulated_meter program, found beside the build or named by TAVRIX_SIMULATED_METER) dial
# into the service first: the figures are then those of polling them, per 10 meters, with the
# service's resident memory, its context switches (all threads) and the log lines it wrote a
# meter-second. IDLE_TRACE_SECONDS=N prints the memory every N seconds; IDLE_METER_FLAGS adds
# flags to every simulated meter (e.g. --measuring); IDLE_PERF_DATA=file records a call-graph
# profile of the service over the stretch (perf record -g) into that file.
# The program runs from a temporary copy beside its assets (its folder is its data folder),
# on loopback ports of its own; nothing else is touched.
set -euo pipefail

exe=${1:?usage: idle_service.sh <path to tavrix> [seconds] [meters]}
seconds=${2:-600}
meters=${3:-0}
simulator=$(realpath -m "${TAVRIX_SIMULATED_METER:-$(dirname "$exe")/tests/support/simulated_meter}")
dir=$(mktemp -d)
pid=
meterPids=()
cleanup() {
    for m in "${meterPids[@]}"; do kill -TERM "$m" 2>/dev/null || true; done
    for m in "${meterPids[@]}"; do wait "$m" 2>/dev/null || true; done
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
{"app": {"tcpPort": 18700, "wsPort": 18701, "deviceTcpServer": $([[ $meters -gt 0 ]] && echo true || echo false), "deviceTcpPort": 18702, "activeUI": true}}
JSON

cd "$dir"
./tavrix > stdout.txt 2> stderr.txt &
pid=$!
for _ in $(seq 300); do
    grep -q "Tavrix is ready!" stdout.txt 2>/dev/null && break
    sleep 0.1
done
grep -q "Tavrix is ready!" stdout.txt || { echo "the service did not get ready" >&2; cat stderr.txt >&2; exit 1; }
if (( meters > 0 )); then
    [[ -x $simulator ]] || { echo "simulated_meter not found at $simulator" >&2; exit 1; }
    for i in $(seq "$meters"); do
        # Each meter from a loopback address of its own, as meters of a site come from distinct
        # hosts (the listener allows a few identifications at once per address); one turned
        # away dials again, as real meters do.
        "$simulator" --tcp 127.0.0.1:18702 --type 677 --serial $((70000 + i)) \
            --bind "127.0.$((1 + (i - 1) / 250)).$((1 + (i - 1) % 250))" --redial 1000 ${IDLE_METER_FLAGS:-} > /dev/null 2>&1 &
        meterPids+=($!)
    done
    # Every meter identified and polled before the stretch starts.
    for _ in $(seq 1800); do
        (( $(grep -c "Starting loop for device" logs/debug.log 2>/dev/null || true) >= meters )) && break
        sleep 0.1
    done
    sleep 10
fi
sleep 5  # let the start-up settle

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
wakeups() {
    awk '/^voluntary_ctxt_switches|^nonvoluntary_ctxt_switches/ {n += $2} END {print n}' "/proc/$pid/task/$pid/status"
}
threads() { ls "/proc/$pid/task" | wc -l; }
# Every thread's, as each exchange wakes the meter's own thread and the measurement wakes others.
switches() {
    cat /proc/"$pid"/task/*/status 2>/dev/null |
        awk '/^voluntary_ctxt_switches|^nonvoluntary_ctxt_switches/ {n += $2} END {print n}'
}
logLines() { cat logs/debug.log 2>/dev/null | wc -l; }
rss() { awk '/^VmRSS/ {print $2 / 1024}' "/proc/$pid/status"; }

cpu0=$(cpu); wake0=$(wakeups); sw0=$(switches); lines0=$(logLines); t0=$(date +%s.%N)
if [[ -n ${IDLE_PERF_DATA:-} ]]; then
    perf record -q -g -F 999 -p "$pid" -o "$IDLE_PERF_DATA" -- sleep "$seconds" > /dev/null 2>&1
elif [[ -n ${IDLE_TRACE_SECONDS:-} ]]; then
    # A line every IDLE_TRACE_SECONDS: does the resident memory still grow?
    for ((done_ = 0; done_ < seconds; done_ += IDLE_TRACE_SECONDS)); do
        sleep "$(( seconds - done_ < IDLE_TRACE_SECONDS ? seconds - done_ : IDLE_TRACE_SECONDS ))"
        printf '  %5d s: resident memory %.1f MB, processor time %.2f s\n' \
            "$((done_ + IDLE_TRACE_SECONDS))" "$(rss)" "$(awk -v c="$(cpu)" -v c0="$cpu0" -v hz="$ticks" 'BEGIN {print (c - c0) / hz}')"
    done
else
    sleep "$seconds"
fi
cpu1=$(cpu); wake1=$(wakeups); sw1=$(switches); lines1=$(logLines); t1=$(date +%s.%N)

awk -v c0="$cpu0" -v c1="$cpu1" -v w0="$wake0" -v w1="$wake1" -v t0="$t0" -v t1="$t1" \
    -v hz="$ticks" -v th="$(threads)" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" \
    -v meters="$meters" -v rss="$(rss)" -v sw0="$sw0" -v sw1="$sw1" -v l0="$lines0" -v l1="$lines1" 'BEGIN {
    s = t1 - t0
    if (meters > 0) printf "%d meters polled for %.0f s, %d threads, machine load %s\n", meters, s, th, load
    else printf "idle for %.0f s, %d threads, machine load %s\n", s, th, load
    printf "processor time: %.2f s (%.3f %% of one core)\n", (c1 - c0) / hz, 100 * (c1 - c0) / hz / s
    if (meters > 0) printf "per 10 meters: %.3f %% of one core\n", 1000 * (c1 - c0) / hz / s / meters
    printf "resident memory: %.1f MB\n", rss
    printf "main thread wake-ups: %.2f per second\n", (w1 - w0) / s
    if (meters > 0) {
        printf "context switches (all threads): %.1f a meter-second\n", (sw1 - sw0) / s / meters
        printf "log lines: %.1f a meter-second\n", (l1 - l0) / s / meters
    }
}'
