#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each on its seed corpus for a bounded
# time; fails when a target finds a fault, and leaves the input that shows it
# in <build>/fuzz-artifacts/. Skipped, with a note, where clang++ is missing.
#
#   KESTROVA_FUZZ_SECONDS  seconds per target (default 15)
#   KESTROVA_FUZZ_TARGETS  the targets to run (default: all, see fuzz/CMakeLists.txt)
#   KESTROVA_FUZZ_BUILD    the build directory (default build-fuzz)
#   KESTROVA_FUZZ_CORPUS   keep what each run finds in <dir>/<target>, to go on
#                          from it next time; by default it goes to a temporary
#                          directory and the seeds in the tree stay as they are
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found; the fuzz targets are not built (scripts/bootstrap.sh installs it)"
  exit 0
fi

all=(json session url envelope cli report_date uri_template http_access http_routing)
read -r -a targets <<<"${KESTROVA_FUZZ_TARGETS:-${all[*]}}"
seconds=${KESTROVA_FUZZ_SECONDS:-15}
dir=${KESTROVA_FUZZ_BUILD:-build-fuzz}
jobs=$(nproc 2>/dev/null || echo 2)

# Ninja for a new build directory, as in scripts/test.sh.
generator_for() {
  if [ ! -f "$1/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    echo "-GNinja"
  fi
}

# Line tables only (-g1), as in the other sanitizer builds: a finding's stack
# still names file and line.
built=$SECONDS
# shellcheck disable=SC2046 # no generator option at all when none is picked
cmake -S . -B "$dir" $(generator_for "$dir") -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DKESTROVA_SANITIZE=address,undefined -DKESTROVA_FUZZ=ON -DKESTROVA_TESTS=OFF -DKESTROVA_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target "${targets[@]/#/fuzz_}"
echo "fuzz: built in $((SECONDS - built)) s"

artifacts="$dir/fuzz-artifacts"
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Each libFuzzer run is one process on one core: as many run side by side
# as there are cores, each for its full time, and their results are told in
# the targets' order.
run_one() {
  local t=$1 found=${KESTROVA_FUZZ_CORPUS:+$KESTROVA_FUZZ_CORPUS/$1}
  found=${found:-$scratch/$t}
  mkdir -p "$found"
  if ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
    "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t-" "$found" "fuzz/corpus/$t" >"$scratch/$t.log" 2>&1; then
    echo 0 >"$scratch/$t.status"
  else
    echo 1 >"$scratch/$t.status"
  fi
}

report() {
  local t=$1 log="$scratch/$1.log"
  if [ "$(cat "$scratch/$t.status")" = 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $t: ${runs:-?} runs in ${seconds}s, no fault"
  else
    echo "fuzz: $t: FAULT"
    grep -v '^#' "$log" | tail -40
    failed+=("$t")
  fi
}

failed=()
ran=$SECONDS
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
  group=("${targets[@]:i:jobs}")
  for t in "${group[@]}"; do run_one "$t" & done
  wait
  for t in "${group[@]}"; do report "$t"; done
done
echo "fuzz: ran ${#targets[@]} targets in $((SECONDS - ran)) s"

if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzz: faults found by: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
