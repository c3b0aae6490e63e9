#!/bin/sh
# Idle CPU and RSS of the built service with the gateway telemetry on, run by hand as root:
#   bench/upkeep_idle.sh build-bench/tavrix [seconds, default 600]
# The service runs from a copy in a temporary folder, in namespaces of its own (loopback only;
# /etc an overlay with empty stand-ins for the unit's system folders), with a stand-in vcgencmd.
set -eu
exe=$(readlink -f "$1")
seconds=${2:-600}
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir -p "$dir/bin" "$dir/over/upper" "$dir/over/work" "$dir/systemd" "$dir/hostapd" "$dir/run"
cp "$exe" "$dir/run/tavrix"
cp -r "$(dirname "$exe")/assets" "$dir/run/assets"
printf '{"app": {"activeUI": false, "wsEnabled": true, "tcpPort": 18000, "wsPort": 18001, "deviceTcpServer": false}}' > "$dir/run/config.json"
printf '#!/bin/sh\necho throttled=0x0\n' > "$dir/bin/vcgencmd"
chmod 755 "$dir/bin/vcgencmd"
cd "$dir/run"
HB642_SERIAL=BENCH1 PATH="$dir/bin:$PATH" XDG_DATA_HOME="$dir/data" TAVRIX_UPDATE_SERVER_URL=https://127.0.0.1:9/downloads/tavrix \
  unshare -n -m --propagation private sh -c "ip link set lo up && mount -t overlay overlay -o lowerdir=/etc,upperdir=$dir/over/upper,workdir=$dir/over/work /etc && mkdir -p /etc/hostapd && mount --bind $dir/systemd /etc/systemd/system && mount --bind $dir/hostapd /etc/hostapd && exec ./tavrix" >/dev/null 2>&1 &
pid=$!
sleep 10
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
c0=$(cpu); t0=$(date +%s.%N)
sleep "$seconds"
c1=$(cpu); t1=$(date +%s.%N)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
lines=$(wc -l < logs/system_metrics.log)
echo "idle over $seconds s: cpu $(echo "($c1 - $c0) / $ticks / ($t1 - $t0) * 100" | bc -l | cut -c1-6) %, rss $((rss / 1024)) MiB, telemetry lines $lines"
tail -1 logs/system_metrics.log
