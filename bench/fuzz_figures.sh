#!/usr/bin/env bash
# What each fuzz harness does in a given time: builds the harnesses with clang, libFuzzer, the
# sanitizers and clang's source coverage (build-fuzz-cov, beside the tree), runs each from its
# seed corpus (a copy; tests/fuzz/corpus is left as it is) for SECONDS (default 600), then
# replays the grown corpus and reports per harness its inputs a second, inputs run, peak resident
# size, the inputs it kept as findings and the lines covered of the source files it is there to
# reach (bench/fuzz_targets.txt), with the machine's load. Run by hand, never as a test; each
# harness runs in a network namespace of its own with only loopback up.
#   bench/fuzz_figures.sh [SECONDS] [harness ...]      (default: every harness)
# FUZZ_JOBS (default 4) harnesses run at once; results stay in build-fuzz-cov/figures/<harness>.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-600}
shift $(( $# > 0 ? 1 : 0 ))
build="$root/build-fuzz-cov"
targets="$root/bench/fuzz_targets.txt"
scripts/setup clang libclang-rt-14-dev llvm-14
CC=clang CXX=clang++ cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only -fprofile-instr-generate -fcoverage-mapping" \
  -DTAVRIX_FUZZ=ON -DTAVRIX_PCH=OFF -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 >/dev/null

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for dir in "$root"/tests/fuzz/corpus/*/; do harnesses+=("$(basename "$dir")"); done
fi
cmake --build "$build" -j "$(nproc)" --target "${harnesses[@]/#/fuzz_}"

# Runs a command in a network namespace of its own with only loopback up.
namespaced=(unshare -n -- bash -c 'ip link set lo up && exec "$@"' run)

run_one() {
  local name=$1 work="$build/figures/$1" exe="$build/tests/fuzz/fuzz_$1"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/crashes" "$work/data"
  cp "$root/tests/fuzz/corpus/$name"/* "$work/corpus/"
  local dict=()
  [ -f "$root/tests/fuzz/dict/$name.dict" ] && dict=(-dict="$root/tests/fuzz/dict/$name.dict")
  # The run's own profiles are dropped: only the replay of the grown corpus is counted.
  (cd "$work" && env TMPDIR="$work/data" ASAN_OPTIONS=detect_leaks=0 LLVM_PROFILE_FILE="$work/run-%p.profraw" \
    "${namespaced[@]}" nice -n 10 "$exe" -max_total_time="$seconds" -timeout=120 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/crashes/" "${dict[@]}" "$work/corpus" >"$work/log" 2>&1 || true)
  rm -f "$work"/run-*.profraw
  rm -rf "$work/data" && mkdir -p "$work/data"
  (cd "$work" && env TMPDIR="$work/data" ASAN_OPTIONS=detect_leaks=0 LLVM_PROFILE_FILE="$work/replay.profraw" \
    "${namespaced[@]}" "$exe" -runs=0 -timeout=120 -rss_limit_mb=2048 "$work/corpus" >"$work/replay.log" 2>&1 || true)
  rm -rf "$work/data"
  llvm-profdata-14 merge -sparse "$work/replay.profraw" -o "$work/replay.profdata"
  llvm-cov-14 report "$exe" -instr-profile="$work/replay.profdata" >"$work/report.txt"
  rm -f "$work/replay.profraw"
  local files
  files=$(awk -v h="$name" '$1 == h { print $2 }' "$targets")
  figure() { grep -o "stat::$1: *[0-9]*" "$work/log" | grep -o '[0-9]*$' || echo '?'; }
  # llvm-cov's columns: file, regions, missed, cover, functions, missed, cover, lines, missed.
  local coverage
  coverage=$(awk -v re="${files:-^$}" '$1 ~ re { lines += $8; missed += $9 }
    END { if (lines) printf "%.1f %% of %d lines", 100 * (lines - missed) / lines, lines; else print "no target files" }' \
    "$work/report.txt")
  echo "$name: $(figure average_exec_per_sec) inputs/s, $(figure number_of_executed_units) inputs," \
    "peak $(figure peak_rss_mb) MB, $(find "$work/crashes" -type f | wc -l) kept as findings, $coverage," \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"
}

jobs=${FUZZ_JOBS:-4}
echo "== ${#harnesses[@]} harnesses for $seconds s each from their seed corpus, $jobs at a time"
for name in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
done
wait
