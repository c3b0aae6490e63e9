#!/usr/bin/env bash
# What polling costs the service: a Release service with N simulated measuring 677 meters on TCP
# dial-in, over a stretch (20 s by default) after every meter is polled and 15 s of settling. It
# prints the service's share of a core per 10 meters, its context switches and log lines a
# meter-second, with the machine's load. Run by hand, never as a test; it makes its own network
# namespace when not already inside one (only loopback up):
#   bench/poll_cost.sh <release build folder> [meters] [seconds]
# POLL_PROFILE=file also records a call-graph profile of the stretch (perf record -g) into file
# and prints the split of its samples: kernel, C library (libc, libstdc++, libm), the service's
# own code and the rest. POLL_SERVICE names another executable to measure (its assets and the
# simulated meter are the build's).
set -euo pipefail

build=$(realpath "${1:?usage: poll_cost.sh <release build folder> [meters] [seconds]}")
meters=${2:-50}
seconds=${3:-20}
here=$(dirname "$(realpath "$0")")

if [[ -z ${TAVRIX_BENCH_NETNS:-} ]]; then
    exec unshare -n -- env TAVRIX_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

exe=${POLL_SERVICE:-$build/tavrix}
if [[ $exe != "$build/tavrix" ]]; then
    # idle_service.sh takes the assets from beside the executable.
    staged=$(mktemp -d)
    trap 'rm -rf "$staged"' EXIT
    cp "$exe" "$staged/tavrix"
    cp -r "$build/assets" "$staged/assets"
    exe=$staged/tavrix
fi
profile=
[[ -n ${POLL_PROFILE:-} ]] && profile=$(realpath -m "$POLL_PROFILE")

echo "== $meters meters, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) before the run"
TAVRIX_SIMULATED_METER="$build/tests/support/simulated_meter" IDLE_METER_FLAGS=--measuring \
    IDLE_PERF_DATA=$profile "$here/idle_service.sh" "$exe" "$seconds" "$meters"

if [[ -n $profile ]]; then
    perf report -i "$profile" --no-children --sort dso --stdio 2> /dev/null |
        awk '/^ *[0-9.]+%/ {
            share = $1; sub("%", "", share); dso = $2
            if (dso ~ /kernel|vdso/) kernel += share
            else if (dso ~ /^lib(c|stdc\+\+|m|gcc_s)[.-]/ || dso ~ /^ld-linux/) libc += share
            else if (dso == "tavrix") own += share
            else rest += share
        }
        END { printf "profile split: kernel %.1f %%, C library %.1f %%, own code %.1f %%, other %.1f %%\n", kernel, libc, own, rest }'
fi
