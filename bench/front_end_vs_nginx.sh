#!/usr/bin/env bash
# "getResults" on the request port and through the web relay, beside nginx serving the same bytes
# in the same run, with 10 and then 50 meters, over http and over https (the service with a
# self-signed certificate, nginx with the same one); then the service's threads and resident
# size with 1,000 idle connections on the web port. With FRONT_BEFORE the same runs measure that
# executable too (the landed tree's, say), one after the other in the same run. Run by hand on a
# Release build, never as a test:
#   bench/front_end_vs_nginx.sh <release build folder>   (tavrix and tests/support/simulated_meter built)
# It runs itself in a network namespace of its own with only loopback up (unshare -n, root), so
# nothing leaves the machine, and installs nginx and wrk when they are missing (apt-get).
# The service and nginx share the same cores (FRONT_SERVER_CPUS, 0-3), wrk runs on others
# (FRONT_WRK_CPUS, 4-7) and the simulated meters on the rest (FRONT_METER_CPUS, 8-).
# wrk counts the end of an answer that the end of the connection ends (the request port's
# HTTP/1.0 answer, which has no length) as a read error: in the close runs against the request
# port its read errors are its requests, all answered whole.
#
# Settings (environment): FRONT_SECONDS per wrk run (10), FRONT_CONNECTIONS (64), FRONT_THREADS
# of wrk (4), FRONT_METERS ("10 50"), FRONT_IDLE connections (1000), FRONT_SERVICE (the service
# executable to measure instead of the build's; its assets are the build's), FRONT_BEFORE (an
# executable measured before it, e.g. the landed tree's), FRONT_TRANSPORTS ("http https").
set -euo pipefail

build=$(cd "${1:?usage: front_end_vs_nginx.sh <release build folder>}" && pwd)
script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

# shellcheck source=bench_common.sh
source "$(dirname "$script")/bench_common.sh"
enter_namespace FRONT_IN_NAMESPACE "$script" "$@"

seconds=${FRONT_SECONDS:-10}
connections=${FRONT_CONNECTIONS:-64}
wrkThreads=${FRONT_THREADS:-4}
meterCounts=${FRONT_METERS:-"10 50"}
idle=${FRONT_IDLE:-1000}
serverCpus=${FRONT_SERVER_CPUS:-0-3}
wrkCpus=${FRONT_WRK_CPUS:-4-7}
meterCpus=${FRONT_METER_CPUS:-8-$(($(nproc) - 1))}
serviceExe=${FRONT_SERVICE:-$build/tavrix}
beforeExe=${FRONT_BEFORE:-}
transports=${FRONT_TRANSPORTS:-"http https"}
scheme=http
nginxWorkers=4  # as many as the cores it shares with the service

# A client that closes after each answer leaves a socket in TIME_WAIT per request: let this
# namespace reuse them, or a run at thousands a second runs out of ports.
sysctl -q -w net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="10000 65000" || true
ulimit -n 8192

# In the build folder: the temporary folder may not allow running programs.
work=$(mktemp -d "$build/front_end.XXXXXX")
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The service $1 over $scheme (https: with the bench's certificate).
start_service() {
    local dir=$work/service
    rm -rf "$dir" && mkdir -p "$dir"
    cp "$1" "$dir/tavrix"
    cp -r "$build/assets" "$dir/assets"
    if [[ $scheme == https ]]; then cp -r "$certDir" "$dir/certificates"; fi
    tcpPort=$(free_port)
    devicePort=$(free_port)
    cat > "$dir/config.json" << JSON
{"app": {"tcpPort": $tcpPort, "wsPort": $(free_port), "deviceTcpPort": $devicePort, "deviceTcpServer": true, "echo": false}}
JSON
    (cd "$dir" && exec taskset -c "$serverCpus" ./tavrix > stdout.txt 2> stderr.txt) &
    servicePid=$!
    webPort=
    for _ in $(seq 300); do
        if grep -q "Tavrix is ready!" "$dir/stdout.txt" 2> /dev/null; then
            webPort=$(sed -n 's/.*Starting UI with\(out\)\? SSL on port: \([0-9]*\).*/\2/p' "$dir/stdout.txt" | head -1)
            [[ -n $webPort ]] && return 0
        fi
        sleep 0.1
    done
    echo "the service did not get ready (or named no web port)" >&2
    cat "$dir/stderr.txt" >&2
    exit 1
}

# load_run against $1 with the Lua script $2, counting the CPU of the processes $3... over the
# run: "req/s p99_ms ms_cpu_per_request".
measured() {
    local url=$1 lua=$2 c0 c1 rate p99 n
    shift 2
    c0=$(cpu_ticks "$@")
    read -r rate p99 n <<< "$(load_run "$url" "$lua")"
    c1=$(cpu_ticks "$@")
    awk -v r="$rate" -v p="$p99" -v t="$((c1 - c0))" -v hz="$ticks" -v n="$n" \
        'BEGIN { printf "%s %s %.3f\n", r, p, (n > 0 ? 1000 * t / hz / n : 0) }'
}

# The three servers for one client kind ($1: keep-alive or close), one line each.
compare_kind() {
    local kind=$1 body='{"Request": "getResults"}' name line rate p99 cpu ngxRate
    wrk_script "$work/post.lua" POST "$body" "$kind"
    wrk_script "$work/get.lua" GET "" "$kind"
    local -A lines
    local ngx=$nginxPort
    if [[ $scheme == https ]]; then ngx=$nginxTlsPort; fi
    lines["request port"]=$(measured "$scheme://127.0.0.1:$tcpPort/" "$work/post.lua" "$servicePid")
    lines[relay]=$(measured "$scheme://127.0.0.1:$webPort/" "$work/post.lua" "$servicePid")
    # nginx's CPU: its master and its workers.
    lines[nginx]=$(measured "$scheme://127.0.0.1:$ngx/answer.json" "$work/get.lua" "$nginxPid" $(pgrep -P "$nginxPid"))
    read -r ngxRate _ <<< "${lines[nginx]}"
    printf '  %s, %d connections (load %s)\n' "$kind" "$connections" "$(load)"
    for name in "request port" relay nginx; do
        read -r rate p99 cpu <<< "${lines[$name]}"
        printf '    %-13s %8.0f req/s  p99 %8.2f ms  %s ms CPU/request  %s of nginx\n' \
            "$name" "$rate" "$p99" "$cpu" "$(ratio "$rate" "$ngxRate")"
    done
}

# $idle connections that send nothing, held on the web port: the service's threads and
# resident size before and while they are held.
idle_connections() {
    local before
    # At rest: the threads that ran the load's waiting tasks end after 2 s without work.
    sleep 3
    before="$(ls "/proc/$servicePid/task" | wc -l) threads, $(awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$servicePid/status") MB"
    python3 - "$webPort" "$idle" "$servicePid" << 'PY'
import os, socket, sys, time
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
held = []
for _ in range(count):
    try:
        held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
    except OSError:
        break
time.sleep(2)
def figures():
    threads = len(os.listdir("/proc/%s/task" % pid))
    rss = next(int(l.split()[1]) for l in open("/proc/%s/status" % pid) if l.startswith("VmRSS"))
    return threads, rss / 1024
# Those the service has already closed read as end of stream.
def open_ones():
    n = 0
    for s in held:
        s.setblocking(False)
        try:
            n += s.recv(1) != b""
        except BlockingIOError:
            n += 1
        except OSError:
            pass
    return n
threads, rss = figures()
print("    %d connected, %d still open after 2 s: %d threads, %.1f MB resident" % (len(held), open_ones(), threads, rss))
PY
    echo "    without them: $before"
}

echo "front ends against nginx: $(nproc) cores, load $(load), $seconds s per run, $connections connections," \
    "service and nginx on cores $serverCpus, wrk on $wrkCpus, meters on $meterCpus"
echo "service: $serviceExe${beforeExe:+, before it: $beforeExe}"
certDir=$work/certificates
mkdir -p "$certDir"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$certDir/key.pem" -out "$certDir/cert.pem" 2> /dev/null
chmod 755 "$certDir" && chmod 644 "$certDir"/*.pem
nginxPort=$(free_port)
nginxTlsPort=$(free_port)
start_nginx
for meters in $meterCounts; do
    for scheme in $transports; do
        for exe in $beforeExe $serviceExe; do
            which=after
            [[ -n $beforeExe && $exe == "$beforeExe" ]] && which=before
            [[ -z $beforeExe ]] && which=service
            start_service "$exe"
            if ! start_meters "$meters"; then
                # An older service may not answer whole over https what the meters make.
                echo "== $meters meters, $scheme, $which ($exe): \"getResults\" never answered whole, not measured"
                stop_meters
                stop_service
                continue
            fi
            ask '{"Request": "getResults"}' > "$work/www/answer.json"
            chmod 644 "$work/www/answer.json"
            echo "== $meters meters, $scheme, $which ($exe), getResults answer $(stat -c %s "$work/www/answer.json") B" \
                "(nginx serves the same bytes); ports: request port $tcpPort, web (relay) $webPort, nginx $nginxPort/$nginxTlsPort"
            compare_kind keep-alive
            compare_kind close
            if [[ $meters == "${meterCounts##* }" && $scheme == "${transports%% *}" ]]; then
                echo "== $idle idle connections on the web port ($meters meters, $which, load $(load))"
                idle_connections
            fi
            stop_meters
            stop_service
        done
    done
done
