#!/usr/bin/env bash
# The figures of polling and memory, each beside its goal: the idle service, the service polling
# 10 and 50 simulated meters (processor share per 10 meters, resident memory), the in-process
# poll benchmark (missed seconds, CPU per meter-second) and the history's bytes per meter-hour.
# Run by hand on a Release build made with -DTAVRIX_BENCH=ON, never as a test; it makes its
# own network namespace when not already inside one (only loopback up):
#   bench/poll_figures.sh <build folder> [seconds per stretch]
# bench/compare.sh may call it as one of its sections.
set -euo pipefail

build=$(realpath "${1:?usage: poll_figures.sh <build folder> [seconds]}")
seconds=${2:-120}
here=$(dirname "$(realpath "$0")")

if [[ -z ${TAVRIX_BENCH_NETNS:-} ]]; then
    exec unshare -n -- env TAVRIX_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

echo "== machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== idle service (goal: at most 0.1 % of one core)"
"$here/idle_service.sh" "$build/tavrix" "$seconds" 0
for meters in 10 50; do
    echo "== service polling $meters meters (goal: at most 1 % of one core per 10 meters;" \
         "RSS at most $([[ $meters == 10 ]] && echo 30 || echo 90) MB with a full hour)"
    TAVRIX_SIMULATED_METER="$build/tests/support/simulated_meter" \
        "$here/idle_service.sh" "$build/tavrix" "$seconds" "$meters"
done
echo "== in-process poll loop (goal: 0 missed seconds with 50 meters)"
TAVRIX_POLL_SECONDS=$seconds TAVRIX_SIMULATED_METER="$build/tests/support/simulated_meter" \
    "$build/bench/MeterPollBench" --benchmark_counters_tabular=true
echo "== history of one meter-hour (slot_MB_per_meter)"
"$build/bench/HistoryBench" --benchmark_filter=Memory --benchmark_counters_tabular=true
