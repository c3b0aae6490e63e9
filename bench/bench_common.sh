# Shared by the bench scripts that load the service beside nginx on one loopback (compare.sh,
# front_end_vs_nginx.sh); sourced, never run. The script sets $build, $work and $seconds,
# $connections, $wrkThreads before it calls these; $serverCpus, $meterCpus and $wrkCpus, when
# set, pin the service and nginx, the meters and wrk to those cores.

# Runs the calling script again inside a network namespace of its own with only loopback up
# (nothing leaves the machine), after installing nginx and wrk when they are missing. $1: the
# variable that marks the second run, then the script's path and arguments.
enter_namespace() {
    local mark=$1
    shift
    [[ -n ${!mark:-} ]] && return 0
    for tool in nginx wrk; do
        command -v "$tool" > /dev/null || apt-get install -y --no-install-recommends "$tool" > /dev/null
    done
    exec unshare -n -- env "$mark=1" bash -c 'ip link set lo up && exec "$0" "$@"' "$@"
}

servicePid=
nginxPid=
meterPids=()
nginxBin=$(command -v nginx || echo /usr/sbin/nginx)
ticks=$(getconf CLK_TCK)

cleanup() {
    stop_meters
    stop_service
    if [[ -n $nginxPid ]] && kill -0 "$nginxPid" 2> /dev/null; then
        kill -QUIT "$nginxPid"
        wait "$nginxPid" 2> /dev/null || true
    fi
    rm -rf "$work"
}

# The command prefix that runs a program on the cores $1 (nothing when empty), to start it as
# "${pin[@]}" program &, so that $! is the program itself.
pin_to() {
    pin=()
    if [[ -n $1 ]]; then pin=(taskset -c "$1"); fi
}

# Processor time in clock ticks (user + system, threads included) of the given processes.
cpu_ticks() {
    local pid sum=0
    for pid in "$@"; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done
    echo "$sum"
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

stop_service() {
    if [[ -n $servicePid ]] && kill -0 "$servicePid" 2> /dev/null; then
        kill -TERM "$servicePid"
        wait "$servicePid" 2> /dev/null || true
    fi
    servicePid=
}

# One request to the request port $tcpPort (over ${scheme:-http}: https takes the service's own
# certificate); its answer's body on standard output.
ask() {
    curl -sk --max-time 60 -H 'Content-Type: application/json' --data-binary "$1" "${scheme:-http}://127.0.0.1:$tcpPort/" || true
}

# Dials $1 simulated sound meters into the service on $devicePort and waits until "getResults"
# shows them all; fails when it does not within two minutes (a caller under set -e ends there).
start_meters() {
    local count=$1 i seen=0 pin
    pin_to "${meterCpus:-}"
    for ((i = 0; i < count; i++)); do
        # Each meter from a loopback address of its own (the listener allows a few
        # identifications at once per address); one turned away dials again.
        "${pin[@]}" "$build/tests/support/simulated_meter" --tcp "127.0.0.1:$devicePort" --type 677 \
            --serial $((600000 + i)) --measuring --redial 1000 \
            --bind "127.0.$((1 + i / 250)).$((1 + i % 250))" > /dev/null 2>&1 &
        meterPids+=($!)
    done
    for _ in $(seq 600); do
        seen=$(ask '{"Request": "getResults"}' | grep -o '"serial"' | wc -l || true)
        [[ $seen -ge $count ]] && return 0
        sleep 0.2
    done
    echo "only $seen of $count meters answer" >&2
    return 1
}

stop_meters() {
    local pid
    for pid in "${meterPids[@]}"; do kill -TERM "$pid" 2> /dev/null || true; done
    for pid in "${meterPids[@]}"; do wait "$pid" 2> /dev/null || true; done
    meterPids=()
}

# nginx serving $work/www on $nginxPort with ${nginxWorkers:-auto} workers, in a folder of its own;
# with $nginxTlsPort and $certDir (cert.pem, key.pem) also over TLS there.
start_nginx() {
    mkdir -p "$work/nginx" "$work/www"
    chmod 755 "$work" "$work/www"  # nginx's workers run as another user
    cat > "$work/nginx/nginx.conf" << CONF
daemon off;
worker_processes ${nginxWorkers:-auto};
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    default_type application/json;
    # Its default closes a kept connection every 1000 requests, which the service does not.
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$nginxPort;
        root $work/www;
    }
$(if [[ -n ${nginxTlsPort:-} ]]; then cat << TLS
    server {
        listen 127.0.0.1:$nginxTlsPort ssl;
        ssl_certificate $certDir/cert.pem;
        ssl_certificate_key $certDir/key.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        root $work/www;
    }
TLS
fi)
}
CONF
    local pin
    pin_to "${serverCpus:-}"
    "${pin[@]}" "$nginxBin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
    nginxPid=$!
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$nginxPort/" && return 0
        sleep 0.1
    done
    echo "nginx did not start" >&2
    exit 1
}

# wrk at $connections connections for $seconds: "rate p99_ms requests" on stdout; wrk's errors
# on standard error. $1 URL, $2 the Lua script (method, body, headers).
load_run() {
    local out pin
    pin_to "${wrkCpus:-}"
    out=$("${pin[@]}" wrk -t"$wrkThreads" -c"$connections" -d"${seconds}s" --latency -s "$2" "$1")
    echo "$out" > "$work/last_wrk.txt"
    awk '
        /Requests\/sec/ { rate = $2 }
        /^ +99%/ { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) }
                   else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 }; p99 = v }
        / requests in / { n = $1 }
        /Non-2xx|Socket errors/ { bad = bad $0 "; " }
        END { printf "%s %s %s\n", rate, p99, n; if (bad != "") print "    wrk (" url "): " bad > "/dev/stderr" }' url="$1" <<< "$out"
}

# A wrk Lua script: $1 file, $2 method, $3 JSON body (none for ""), $4 the Connection header.
wrk_script() {
    {
        echo "wrk.method = \"$2\""
        if [[ -n $3 ]]; then
            echo "wrk.body = '$3'"
            echo 'wrk.headers["Content-Type"] = "application/json"'
        fi
        echo "wrk.headers[\"Connection\"] = \"${4:-keep-alive}\""
    } > "$1"
}
