#!/usr/bin/env bash
# Polling cost of this build beside another executable, both measured over the same stretch:
# the figure of one run moves with the machine's load far more than two builds differ, so the
# two services run at once (each with its own simulated meters, in its own network namespace)
# and each round prints both figures and their ratio; the median ratio ends the output.
# Run by hand, never as a test:
#   bench/poll_cost_pair.sh <release build folder> <other tavrix> [meters] [seconds] [rounds]
set -euo pipefail

build=$(realpath "${1:?usage: poll_cost_pair.sh <release build folder> <other tavrix> [meters] [seconds] [rounds]}")
other=$(realpath "${2:?usage: poll_cost_pair.sh <release build folder> <other tavrix> [meters] [seconds] [rounds]}")
meters=${3:-50}
seconds=${4:-20}
rounds=${5:-4}
here=$(dirname "$(realpath "$0")")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

figure() { awk '/per 10 meters/ {print $4}' "$1"; }
for round in $(seq "$rounds"); do
    "$here/poll_cost.sh" "$build" "$meters" "$seconds" > "$out/this" 2>&1 &
    POLL_SERVICE=$other "$here/poll_cost.sh" "$build" "$meters" "$seconds" > "$out/other" 2>&1
    wait
    this=$(figure "$out/this")
    that=$(figure "$out/other")
    [[ -n $this && -n $that ]] || { cat "$out/this" "$out/other" >&2; exit 1; }
    echo "$this $that" >> "$out/figures"
    printf 'round %d, load %s: this %s, other %s %% of a core per 10 meters (ratio %.3f)\n' \
        "$round" "$(cut -d' ' -f1 /proc/loadavg)" "$this" "$that" "$(awk -v a="$this" -v b="$that" 'BEGIN {print a / b}')"
done
awk '{print $1 / $2}' "$out/figures" | sort -n |
    awk '{r[NR] = $1} END {printf "median ratio this / other: %.3f over %d rounds\n", (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2), NR}'
