#!/usr/bin/env bash
# Builds kestrova-mcp and runs every test: the concurrency tests under
# ThreadSanitizer, then every test but packaging under AddressSanitizer +
# UndefinedBehaviorSanitizer, then everything in a normal build, then every
# fuzz target for a bounded time (scripts/fuzz.sh). Set KESTROVA_QUICK=1 to
# run the normal build only.
#
# Each stage's build and test times are printed as it ends and again in a
# table at the end, followed by one line adding up every stage's tests (the
# fuzz targets count as one test each): "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

jobs=$(nproc 2>/dev/null || echo 2)
# The tests mostly wait (on child processes, sockets and timers): at one per
# core they kept the cores a quarter busy, and the 30 s readiness test alone
# bounds a stage, so they run two per core.
test_jobs=$((jobs * 2))

# Ninja starts a target's objects before the libraries it links are built,
# where make waits target by target; a directory configured before keeps the
# generator it was made with (CMake refuses to change it).
generator_for() {
  if [ ! -f "$1/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    echo "-GNinja"
  fi
}

# Every build carries line tables only (-g1): sanitizer reports and a
# debugger's backtrace still name file and line in every frame, and the
# compiler writes a fraction of the debug information. Both sanitizer
# builds are optimised at -O1, the level their documentation suggests: it
# keeps more of the checked accesses than -O2 does, the ThreadSanitizer
# build compiles in a sixth less time with its tests running as fast, and
# the release stage runs every test at -O2.
tsan_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
# At -O1 with the sanitizers GCC 12 also reports maybe-uninitialized values
# inside libstdc++'s own std::regex, in every test that uses one; the
# release build keeps that warning.
asan_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG -Wno-maybe-uninitialized")
release_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

stages=()
passed=0
failed=0

# Called as each stage ends, and on the way out whatever the status.
summary() {
  local status=$?
  trap - EXIT
  if [ "${#stages[@]}" -ne 0 ]; then
    echo "== stages"
    printf '%s\n' "${stages[@]}"
    echo "== total $((SECONDS - started)) s"
  fi
  [ "$status" -eq 0 ] || [ "$failed" -ne 0 ] || failed=1
  echo "$passed passed, $failed failed"
  exit "$status"
}
started=$SECONDS
trap summary EXIT

# ctest's closing line, "100% tests passed, 0 tests failed out of 179",
# added to the totals.
count_ctest() {
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1) || return 0
  local bad total
  bad=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

build_and_test() {
  local name=$1 dir=$2 sanitize=$3 filter=${4:-} exclude=${5:-}
  local flags=()
  case $sanitize in
    thread) flags=("${tsan_flags[@]}") ;;
    address*) flags=("${asan_flags[@]}") ;;
    "") flags=("${release_flags[@]}") ;;
  esac
  local t0=$SECONDS
  # shellcheck disable=SC2046 # no generator option at all when none is picked
  cmake -S . -B "$dir" $(generator_for "$dir") -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_SANITIZE="$sanitize" \
    -DKESTROVA_BENCH=OFF "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  local t1=$SECONDS
  local args=(--test-dir "$dir" --output-on-failure -j "$test_jobs")
  if [ -n "$filter" ]; then args+=(-R "$filter"); fi
  if [ -n "$exclude" ]; then args+=(-E "$exclude"); fi
  local status=0 out
  out=$(mktemp)
  ctest "${args[@]}" 2>&1 | tee "$out" || status=$?
  count_ctest "$out"
  rm -f "$out"
  local t2=$SECONDS
  stages+=("$(printf '%-44s build %4d s, tests %4d s' "$name" $((t1 - t0)) $((t2 - t1)))")
  echo "== stage: $name build $((t1 - t0)) s, tests $((t2 - t1)) s"
  return "$status"
}

if [ "${KESTROVA_QUICK:-0}" != 1 ]; then
  echo "== ThreadSanitizer: concurrency paths"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    build_and_test "ThreadSanitizer" build-tsan thread '^(Session|Transcripts|ProcessLog|CallLog|Http|Client|ReportTools|QueueDirectory|BlockDocs|FakeOrvalis|TaskRunner|WorkerPool|AsyncHandlers|ExceptionBoundary|InternalErrors|BoundedWait|OrvalisBounds|ProviderRegistration|RequestChannel|MetricsFlow|AdminListener|AdminProcess|Readiness|Signals|Drain)'
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
    build_and_test "AddressSanitizer + UBSan" build-asan address,undefined '' '^(Packaging|Demo|Interop)\.'  # these run once, below
fi
echo "== Release build"
build_and_test "Release (with packaging, interop, demo)" build ""
if [ "${KESTROVA_QUICK:-0}" != 1 ]; then
  echo "== Fuzzing"
  t0=$SECONDS
  status=0
  fuzz_log=$(mktemp)
  bash scripts/fuzz.sh 2>&1 | tee "$fuzz_log" || status=$?
  passed=$((passed + $(grep -c '^fuzz: [a-z_]*: .* no fault$' "$fuzz_log" || true)))
  failed=$((failed + $(grep -c '^fuzz: [a-z_]*: FAULT$' "$fuzz_log" || true)))
  build_s=$(sed -n 's/^fuzz: built in \([0-9]*\) s$/\1/p' "$fuzz_log")
  rm -f "$fuzz_log"
  build_s=${build_s:-0}
  run_s=$((SECONDS - t0 - build_s))
  stages+=("$(printf '%-44s build %4d s, tests %4d s' "Fuzzing (clang, ASan + UBSan)" "$build_s" "$run_s")")
  echo "== stage: Fuzzing build $build_s s, tests $run_s s"
  [ "$status" -eq 0 ] || exit "$status"
fi
