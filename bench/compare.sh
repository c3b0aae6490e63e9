#!/usr/bin/env bash
# The service's speed goals measured side by side with a peer on one loopback. Run by hand on a
# Release build, never as a test:
#   bench/compare.sh <release build folder>        (e.g. build-rel, with tavrix and
#                                                   tests/support/simulated_meter built)
# It runs itself inside a network namespace of its own with only loopback up (unshare -n), so
# nothing leaves the machine. It installs nginx and wrk when they are missing (apt-get, root).
# Every goal prints its figure, the peer's figure where one runs, and the ratio.
#
# Settings (environment): COMPARE_SECONDS per load run (20), COMPARE_CONNECTIONS (64),
# COMPARE_THREADS of wrk (4), COMPARE_METERS ("10 50"), COMPARE_HISTORY_SECONDS of history
# before the history request (3600: a full hour, made fast: see goal_history), COMPARE_GOALS
# (the goal functions to run, in order; default every one in GOALS below), COMPARE_SERVICE (the
# service executable to measure instead of the build's, e.g. an older one; its assets are the
# build's).
set -euo pipefail

build=$(cd "${1:?usage: compare.sh <release build folder>}" && pwd)
script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

# shellcheck source=bench_common.sh
source "$(dirname "$script")/bench_common.sh"
enter_namespace COMPARE_IN_NAMESPACE "$script" "$@"

seconds=${COMPARE_SECONDS:-20}
connections=${COMPARE_CONNECTIONS:-64}
wrkThreads=${COMPARE_THREADS:-4}
meterCounts=${COMPARE_METERS:-"10 50"}
historySeconds=${COMPARE_HISTORY_SECONDS:-3600}
serviceExe=${COMPARE_SERVICE:-$build/tavrix}

# In the build folder: the temporary folder may not allow running programs.
work=$(mktemp -d "$build/compare.XXXXXX")
trap cleanup EXIT

port=18800
take_port() { port=$((port + 1)); printf -v "$1" '%d' "$port"; }  # $1: the variable to set

# Starts the service in $work/service with the request port $tcpPort and the dial-in port
# $devicePort.
start_service() {
    local dir=$work/service
    rm -rf "$dir" && mkdir -p "$dir"
    cp "$serviceExe" "$dir/tavrix"
    cp -r "$build/assets" "$dir/assets"
    take_port tcpPort
    take_port wsPort
    take_port devicePort
    cat > "$dir/config.json" << JSON
{"app": {"tcpPort": $tcpPort, "wsPort": $wsPort, "deviceTcpPort": $devicePort, "deviceTcpServer": true, "echo": false}}
JSON
    (cd "$dir" && exec ./tavrix > stdout.txt 2> stderr.txt) &
    servicePid=$!
    for _ in $(seq 300); do
        if grep -q "Tavrix is ready!" "$dir/stdout.txt" 2> /dev/null; then
            sleep 2
            serviceRss0=$(rss_kb "$servicePid")
            return 0
        fi
        sleep 0.1
    done
    echo "the service did not get ready" >&2
    cat "$dir/stderr.txt" >&2
    exit 1
}

# ---- Goals ---------------------------------------------------------------------------------
# Each goal is a function named in GOALS; it runs against the service started with $meters
# meters (start_service/start_meters have run; $servicePid, $tcpPort, $wsPort, $devicePort are
# set) and prints its lines. Further goals are added as functions and names in GOALS.

# Goal 1: "getResults" for all meters at $connections keep-alive connections, against nginx
# serving a file of the same size on the same connections in the same run. $1: "close" for
# clients that close after each answer, as curl and HTTP/1.0 clients do (a new connection per
# request, on both sides).
goal_getresults() {
    local connection=${1:-keep-alive}
    local body='{"Request": "getResults"}'
    ask "$body" > "$work/answer.json"
    local size
    size=$(stat -c %s "$work/answer.json")
    head -c "$size" /dev/zero | tr '\0' 'x' > "$work/www/answer.json"
    chmod 644 "$work/www/answer.json"
    wrk_script "$work/post.lua" POST "$body" "$connection"
    wrk_script "$work/get.lua" GET "" "$connection"

    local c0 c1 svc ngx perfPid=
    # COMPARE_GETRESULTS_PERF: a file for a perf profile of the service during its load run.
    if [[ -n ${COMPARE_GETRESULTS_PERF:-} ]]; then
        perf record -q -g -F 999 -p "$servicePid" -o "$COMPARE_GETRESULTS_PERF.$connection" > /dev/null 2>&1 &
        perfPid=$!
        sleep 1
    fi
    c0=$(cpu_ticks "$servicePid")
    svc=$(load_run "http://127.0.0.1:$tcpPort/" "$work/post.lua")
    c1=$(cpu_ticks "$servicePid")
    if [[ -n $perfPid ]]; then
        kill -INT "$perfPid"
        wait "$perfPid" 2> /dev/null || true
    fi
    ngx=$(load_run "http://127.0.0.1:$nginxPort/answer.json" "$work/get.lua")
    read -r svcRate svcP99 svcN <<< "$svc"
    read -r ngxRate ngxP99 _ <<< "$ngx"
    local cpuMs goal
    cpuMs=$(awk -v t="$((c1 - c0))" -v hz="$ticks" -v n="$svcN" 'BEGIN { printf "%.3f", (n > 0 ? 1000 * t / hz / n : 0) }')
    printf '  getResults, %d meters, %d B answer, %d connections, %s (load %s)\n' \
        "$meters" "$size" "$connections" "$connection" "$(load)"
    printf '    service: %.0f req/s, p99 %.2f ms, %s ms CPU per request\n' "$svcRate" "$svcP99" "$cpuMs"
    printf '    nginx:   %.0f req/s, p99 %.2f ms (same size)\n' "$ngxRate" "$ngxP99"
    if [[ $connection == close ]]; then
        goal="ratio >= $( ((meters >= 50)) && echo 0.35 || echo 0.5)"
    else
        goal="ratio >= 0.5"
    fi
    printf '    ratio service/nginx: %s   [goal: %s]\n' "$(ratio "$svcRate" "$ngxRate")" "$goal"
}

goal_getresults_close() { goal_getresults close; }

# The resident size with $meters meters polled for 10 s (almost no history yet), and per meter
# against the service without meters.
goal_rss() {
    local rss polled=$((SECONDS - meterStart))
    if ((polled < 10)); then sleep $((10 - polled)); fi
    rss=$(rss_kb "$servicePid")
    printf '  RSS, %d meters, %d s of polling (load %s)\n' "$meters" "$((SECONDS - meterStart))" "$(load)"
    awk -v r="$rss" -v r0="$serviceRss0" -v n="$meters" 'BEGIN {
        printf "    %.1f MB; %.1f MB without meters; %.2f MB per meter   [goal: <= 0.5 MB per meter]\n",
            r / 1024, r0 / 1024, (r - r0) / 1024 / n }'
}

# Goal 5: "getResultsHistory" of the last hour for all meters: CPU per request and the memory
# it takes and keeps. An hour of polling is too long for a benchmark: the meters poll for real
# for $historyPoll seconds, then the service is stopped, its "buffer.db" is filled to
# $historySeconds seconds per meter with copies of the rows it wrote itself (the same bytes, each
# second stamped anew), and the service restarts on the same ports and reads that hour back as
# it does after any restart. COMPARE_HISTORY_FILL=0 polls the whole $historySeconds for real.
# COMPARE_HISTORY_SETTLE (70) seconds later its memory is read and the requests begin.
historyPoll=${COMPARE_HISTORY_POLL:-15}
historyFill=${COMPARE_HISTORY_FILL:-1}
# Seconds the restarted service runs before its memory is read: the resident size a day of
# service sees comes after the first minute, once the history's upkeep has run.
historySettle=${COMPARE_HISTORY_SETTLE:-70}

# Stops the service, fills its buffer.db to $historySeconds per meter and starts it again with
# the same settings; returns once it has read the history back and every meter answers again.
history_refill() {
    local dir=$work/service
    stop_service
    python3 - "$dir/buffer.db" "$historySeconds" << 'PY'
import sqlite3, sys, time
path, seconds = sys.argv[1], int(sys.argv[2])
db = sqlite3.connect(path)
rows = db.execute("SELECT serial, timestamp, value FROM buffer ORDER BY timestamp").fetchall()
# The stored form of a second without data is CBOR null.
polled = {}
for serial, ts, value in rows:
    if value != b"\xf6":
        polled.setdefault(serial, []).append((ts, value))
if not polled:
    sys.exit("no polled rows in " + path)
now = time.time()
db.execute("DELETE FROM buffer")
for serial, seen in polled.items():
    frac = seen[-1][0] % 1.0
    first = int(now) - seconds
    db.executemany("INSERT INTO buffer (serial, timestamp, value) VALUES (?, ?, ?)",
                   ((serial, first + i + frac, seen[i % len(seen)][1]) for i in range(seconds)))
db.commit()
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
db.close()
print("    buffer.db: %d meters x %d s from %d polled rows" % (len(polled), seconds, sum(map(len, polled.values()))))
PY
    (cd "$dir" && exec ./tavrix > stdout.txt 2> stderr.txt) &
    servicePid=$!
    local _
    for _ in $(seq 300); do
        grep -q "Tavrix is ready!" "$dir/stdout.txt" 2> /dev/null && break
        sleep 0.1
    done
    # A history read waits for the start-up read of the file.
    ask '{"Request": "getResultsHistory", "Params": {"period": 1}}' > /dev/null
    local seen=0
    for _ in $(seq 300); do
        seen=$(ask '{"Request": "getResults"}' | grep -o '"serial"' | wc -l || true)
        [[ $seen -ge $meters ]] && break
        sleep 0.2
    done
    sleep 3
}

goal_history() {
    local body="{\"Request\": \"getResultsHistory\", \"Params\": {\"period\": $historySeconds}}"
    local polled=$((SECONDS - meterStart))
    if ((historyFill && historySeconds > polled)); then
        if ((historyPoll > polled)); then sleep $((historyPoll - polled)); fi
        history_refill
    else
        local left=$((historySeconds - polled))
        if ((left > 0)); then sleep "$left"; fi
    fi
    local early
    early=$(rss_kb "$servicePid")
    sleep "$historySettle"
    # What the service spends without requests (polling), taken off the figure below.
    local b0 b1 t0 t1
    b0=$(cpu_ticks "$servicePid")
    t0=$(date +%s.%N)
    sleep 5
    b1=$(cpu_ticks "$servicePid")
    t1=$(date +%s.%N)
    local rss0 c0 c1 i rounds=${COMPARE_HISTORY_ROUNDS:-5} size=0 r0 r1
    rss0=$(rss_kb "$servicePid")
    echo 5 > "/proc/$servicePid/clear_refs"  # peak RSS from here on
    # COMPARE_HISTORY_PERF: a file for a perf profile of the service during the requests.
    local perfPid=
    if [[ -n ${COMPARE_HISTORY_PERF:-} ]]; then
        perf record -q -g -F 2000 -p "$servicePid" -o "$COMPARE_HISTORY_PERF" > /dev/null 2>&1 &
        perfPid=$!
        sleep 1
    fi
    r0=$(date +%s.%N)
    c0=$(cpu_ticks "$servicePid")
    for ((i = 0; i < rounds; i++)); do
        ask "$body" > "$work/history.json"
        size=$(stat -c %s "$work/history.json")
    done
    c1=$(cpu_ticks "$servicePid")
    r1=$(date +%s.%N)
    if [[ -n $perfPid ]]; then
        kill -INT "$perfPid"
        wait "$perfPid" 2> /dev/null || true
    fi
    local peak held
    peak=$(hwm_kb "$servicePid")
    sleep 2
    held=$(rss_kb "$servicePid")
    # COMPARE_HISTORY_KEEP: a file to keep the answer in (to compare answers of two builds).
    if [[ -n ${COMPARE_HISTORY_KEEP:-} ]]; then cp "$work/history.json" "$COMPARE_HISTORY_KEEP"; fi
    printf '  getResultsHistory, %d meters, %d s of history, %d B answer (load %s)\n' \
        "$meters" "$historySeconds" "$size" "$(load)"
    awk -v e="$early" -v r0="$rss0" -v s="$historySettle" 'BEGIN {
        printf "    RSS with the hour %.1f MB once every meter answers, %.1f MB %d s later\n", e / 1024, r0 / 1024, s }'
    awk -v t="$((c1 - c0))" -v hz="$ticks" -v n="$rounds" -v r0="$rss0" -v pk="$peak" -v h="$held" \
        -v base="$((b1 - b0))" -v bt="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" \
        -v rt="$(awk -v a="$r0" -v b="$r1" 'BEGIN { print b - a }')" 'BEGIN {
        idle = base / hz / bt
        printf "    %.3f s CPU per request (%.3f s with polling; polling alone %.1f %% of a core), %.3f s wall\n",
            (t / hz - idle * rt) / n, t / hz / n, 100 * idle, rt / n
        printf "    RSS %.1f MB before, peak %.1f MB, %.1f MB held after (+%.1f MB)\n",
            r0 / 1024, pk / 1024, h / 1024, (h - r0) / 1024
        print "    [goal: <= 0.1 s CPU per request, <= +20 MB held; RSS with the hour <= 30 MB at 10 meters, <= 70 MB at 50]"
    }'
}

GOALS=(goal_rss goal_getresults goal_getresults_close goal_history)
# (Goals of other parts are appended here.)

# ---- Run -----------------------------------------------------------------------------------
read -r -a goals <<< "${COMPARE_GOALS:-${GOALS[*]}}"
echo "tavrix compare: $(nproc) cores, load $(load), $seconds s per run, $connections connections"
take_port nginxPort
start_nginx
for meters in $meterCounts; do
    echo "== $meters meters"
    start_service
    start_meters "$meters"
    meterStart=$SECONDS
    for goal in "${goals[@]}"; do "$goal"; done
    stop_meters
    stop_service
done
