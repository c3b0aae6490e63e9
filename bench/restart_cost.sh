#!/usr/bin/env bash
# A restart with a full hour of history, beside the same of another build, for each number of
# meters: N simulated measuring 677 meters dial in, are polled a while and leave; the service
# stops; their rows are repeated back over a full hour (HistoryHourFill); the service starts
# again with the meters dialling in at once. Printed per build and number of meters:
#   - read-back: seconds from the start to the end of the start-up read ("objets loaded");
#   - peak resident size (VmHWM) and the resident size 120 s after the start;
#   - bytes a stored value of the packed hour (HistoryBench, in-process);
#   - polling: share of a core per 10 meters over a 60 s stretch after those 120 s (the
#     service's own processor time);
#   - bytes written a meter-second over that stretch: to storage (/proc/<pid>/io write_bytes,
#     pages made dirty) and by write calls (wchar); of them the log's (the growth of the log
#     files), the rest the history's, beside the bytes of the rows it added (serial, time and
#     value of each row stored in the stretch).
# Run by hand on Release builds, never as a test; it makes its own network namespace when not
# already inside one (only loopback up):
#   bench/restart_cost.sh <release build> [other release build] [meters ...]
# Defaults: no other build, 10 and 50 meters. RESTART_STEADY (120) and RESTART_STRETCH (60)
# change the two waits. RESTART_BREAKDOWN=1 also prints where the resident size is at the
# steady point (memory_breakdown.py: arenas, stacks, files; it needs gdb).
set -euo pipefail

if [[ -z ${TAVRIX_BENCH_NETNS:-} ]]; then
    exec unshare -n -- env TAVRIX_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

build=$(realpath "${1:?usage: restart_cost.sh <release build> [other release build] [meters ...]}")
shift
other=
if [[ $# -gt 0 && ! $1 =~ ^[0-9]+$ ]]; then
    other=$(realpath "$1")
    shift
fi
meterCounts=("$@")
(( ${#meterCounts[@]} )) || meterCounts=(10 50)
steady=${RESTART_STEADY:-120}
stretch=${RESTART_STRETCH:-60}

simulator=$build/tests/support/simulated_meter
fill=$build/bench/HistoryHourFill
for tool in "$simulator" "$fill"; do
    [[ -x $tool ]] || { echo "$tool is not built" >&2; exit 1; }
done

dir=
pid=
meterPids=()
stopMeters() {
    for m in "${meterPids[@]}"; do kill -TERM "$m" 2> /dev/null || true; done
    for m in "${meterPids[@]}"; do wait "$m" 2> /dev/null || true; done
    meterPids=()
}
stopService() {
    if [[ -n $pid ]] && kill -0 "$pid" 2> /dev/null; then
        kill -TERM "$pid"
        wait "$pid" || true
    fi
    pid=
}
cleanup() {
    stopMeters
    stopService
    [[ -n $dir ]] && rm -rf "$dir"
}
trap cleanup EXIT
trap "exit 1" INT TERM

startService() {
    (cd "$dir" && exec ./tavrix > stdout.txt 2> stderr.txt) &
    pid=$!
}
waitReady() {
    for _ in $(seq 600); do
        grep -q "Tavrix is ready!" "$dir/stdout.txt" 2> /dev/null && return 0
        sleep 0.1
    done
    echo "the service did not get ready" >&2
    cat "$dir/stderr.txt" >&2
    return 1
}
# The dial-in port listens (a meter that finds it closed does not dial again).
waitListening() {
    for _ in $(seq 600); do
        ss -ltn | grep -q ':18702 ' && return 0
        sleep 0.02
    done
    echo "the dial-in port did not open" >&2
    return 1
}
startMeters() {
    for i in $(seq "$1"); do
        "$simulator" --tcp 127.0.0.1:18702 --type 677 --serial $((70000 + i)) \
            --bind "127.0.$((1 + (i - 1) / 250)).$((1 + (i - 1) % 250))" --redial 1000 --measuring > /dev/null 2>&1 &
        meterPids+=($!)
    done
}
status() { awk -v k="$1:" '$1 == k {print $2 / 1024}' "/proc/$pid/status"; }
cpuTicks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
written() { awk '$1 == "write_bytes:" {print $2}' "/proc/$pid/io"; }
wchar() { awk '$1 == "wchar:" {print $2}' "/proc/$pid/io"; }
logBytes() { cat "$dir"/logs/*.log 2> /dev/null | wc -c; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# One restart of exe with n meters; prints one line of figures.
measure() {
    local exe=$1 n=$2 label=$3
    dir=$(mktemp -d)
    cp "$exe" "$dir/tavrix"
    cp -r "$build/assets" "$dir/assets"
    cat > "$dir/config.json" << JSON
{"app": {"tcpPort": 18700, "wsPort": 18701, "deviceTcpServer": true, "deviceTcpPort": 18702, "activeUI": true}}
JSON
    # The service writes its meters' rows itself.
    startService
    waitReady
    waitListening
    startMeters "$n"
    for _ in $(seq 1800); do
        (( $(grep -c "Starting loop for device" "$dir/logs/debug.log" 2> /dev/null || true) >= n )) && break
        sleep 0.1
    done
    sleep 15
    stopMeters
    sleep 2
    stopService
    "$fill" "$dir/buffer.db" 3600 > /dev/null
    local fileMb
    fileMb=$(du -m "$dir/buffer.db" | cut -f1)
    rm -rf "$dir/logs"

    # The restart.
    local t0 tRead= ticks
    ticks=$(getconf CLK_TCK)
    t0=$(date +%s.%N)
    startService
    waitListening
    startMeters "$n"
    local loadAtRead
    while :; do
        if [[ -z $tRead ]] && grep -q "objets loaded into buffer db" "$dir/logs/debug.log" 2> /dev/null; then
            tRead=$(date +%s.%N)
            loadAtRead=$(load)
        fi
        [[ -n $tRead ]] && break
        (( $(awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN {print (a - b > 600)}') )) && { echo "no end of the read" >&2; return 1; }
        sleep 0.05
    done
    local peakAtRead
    peakAtRead=$(status VmHWM)
    sleep "$(awk -v s="$steady" -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN {d = s - (a - b); print (d > 0 ? d : 0)}')"
    local rssSteady anonSteady peak breakdown=
    [[ -n ${RESTART_BREAKDOWN:-} ]] && breakdown=$("$(dirname "$(realpath "$0")")/memory_breakdown.py" "$pid" 2>&1 || true)
    rssSteady=$(status VmRSS)
    anonSteady=$(status RssAnon)
    peak=$(status VmHWM)
    local c0 w0 l0 s0 c1 w1 l1 s1
    local x0 x1 rowBytes
    c0=$(cpuTicks); w0=$(written); x0=$(wchar); l0=$(logBytes); s0=$(date +%s.%N)
    sleep "$stretch"
    c1=$(cpuTicks); w1=$(written); x1=$(wchar); l1=$(logBytes); s1=$(date +%s.%N)
    local loadNow
    loadNow=$(load)
    stopMeters
    stopService
    rowBytes=$(python3 -c 'import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
print(db.execute("SELECT coalesce(sum(length(serial) + 8 + length(value)), 0) FROM buffer WHERE timestamp >= ? AND timestamp < ?", (float(sys.argv[2]), float(sys.argv[3]))).fetchone()[0])' "$dir/buffer.db" "$s0" "$s1")
    rm -rf "$dir"
    dir=
    awk -v label="$label" -v n="$n" -v t0="$t0" -v tr="$tRead" -v pr="$peakAtRead" -v pk="$peak" -v rs="$rssSteady" \
        -v an="$anonSteady" -v c0="$c0" -v c1="$c1" -v w0="$w0" -v w1="$w1" -v l0="$l0" -v l1="$l1" -v s0="$s0" \
        -v s1="$s1" -v x0="$x0" -v x1="$x1" -v rb="$rowBytes" -v hz="$ticks" -v fmb="$fileMb" -v lr="$loadAtRead" -v ln="$loadNow" 'BEGIN {
        s = s1 - s0
        printf "%-6s %3d meters: read-back %5.1f s (load %s), peak %5.1f MB (%5.1f at the end of the read), at %d s %5.1f MB (anonymous %5.1f); buffer.db %d MB\n", label, n, tr - t0, lr, pk, pr, '"$steady"', rs, an, fmb
        printf "%-6s %3d meters: polling %.3f %% of a core per 10 meters (load %s)\n", label, n, 1000 * (c1 - c0) / hz / s / n, ln
        lg = (l1 - l0) / s / n
        printf "%-6s %3d meters: a meter-second: storage %.0f bytes (history %.0f), write calls %.0f (history %.0f), the log %.0f, the rows added %.0f\n", label, n, (w1 - w0) / s / n, (w1 - w0) / s / n - lg, (x1 - x0) / s / n, (x1 - x0) / s / n - lg, lg, rb / s / n
    }'
    [[ -n $breakdown ]] && printf '%s\n' "$breakdown" | sed "s/^/$(printf '%-6s %3d meters: ' "$label" "$n")/"
    return 0
}

echo "== $(nproc) cores, load $(load) before the run"
for n in "${meterCounts[@]}"; do
    measure "$build/tavrix" "$n" "this" || echo "this   $n meters: the run failed"
    if [[ -n $other ]]; then measure "$other/tavrix" "$n" "other" || echo "other  $n meters: the run failed"; fi
done
for tree in "$build" ${other:+"$other"}; do
    label=$([[ $tree == "$build" ]] && echo this || echo other)
    "$tree/bench/HistoryBench" --benchmark_filter='BytesPerValue' 2> /dev/null |
        awk -v label="$label" '/BM_HistoryBytesPerValue/ {for (i = 1; i <= NF; i++) if ($i ~ /^bytes_per_value=/) {sub("bytes_per_value=", "", $i); printf "%-6s bytes a stored value, %s: %s\n", label, $1, $i}}'
done
