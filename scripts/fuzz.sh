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

cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTROVA_SANITIZE=address,undefined -DKESTROVA_FUZZ=ON -DKESTROVA_TESTS=OFF -DKESTROVA_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target "${targets[@]/#/fuzz_}"

artifacts="$dir/fuzz-artifacts"
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=()
for t in "${targets[@]}"; do
  found=${KESTROVA_FUZZ_CORPUS:+$KESTROVA_FUZZ_CORPUS/$t}
  found=${found:-$scratch/$t}
  mkdir -p "$found"
  log="$scratch/$t.log"
  if ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
    "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t-" "$found" "fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $t: ${runs:-?} runs in ${seconds}s, no fault"
  else
    echo "fuzz: $t: FAULT"
    grep -v '^#' "$log" | tail -40
    failed+=("$t")
  fi
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzz: faults found by: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
