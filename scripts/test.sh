#!/usr/bin/env bash
# Builds kestrova-mcp and runs every test: the concurrency tests under
# ThreadSanitizer, then every test but packaging under AddressSanitizer +
# UndefinedBehaviorSanitizer, then everything in a normal build, then every
# fuzz target for a bounded time (scripts/fuzz.sh). Set KESTROVA_QUICK=1 to
# run the normal build only.
#
# A stage's tests run while the next stage builds, that build's compiles
# niced so that the tests, which mostly wait, get a core when they want one;
# the release stage's tests and fuzzing run on their own.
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

# Configures and builds a stage's directory; with "nice" its compiles give
# way to the tests of the stage before, which run meanwhile.
build_stage() {
  local dir=$1 sanitize=$2 priority=${3:-}
  local flags=()
  case $sanitize in
    thread) flags=("${tsan_flags[@]}") ;;
    address*) flags=("${asan_flags[@]}") ;;
    "") flags=("${release_flags[@]}") ;;
  esac
  # shellcheck disable=SC2046 # no generator option at all when none is picked
  cmake -S . -B "$dir" $(generator_for "$dir") -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_SANITIZE="$sanitize" \
    -DKESTROVA_BENCH=OFF "${flags[@]}" >/dev/null
  if [ "$priority" = nice ]; then
    nice -n 10 cmake --build "$dir" -j "$jobs"
  else
    cmake --build "$dir" -j "$jobs"
  fi
}

# Starts a stage's tests in the background, their output kept in $out_dir:
# the tests mostly wait, and the next stage's build takes the cores they
# leave. finish_tests prints the output and counts it.
out_dir=$(mktemp -d)
start_tests() {
  local key=$1 dir=$2 filter=${3:-} exclude=${4:-}
  local args=(--test-dir "$dir" --output-on-failure -j "$test_jobs")
  if [ -n "$filter" ]; then args+=(-R "$filter"); fi
  if [ -n "$exclude" ]; then args+=(-E "$exclude"); fi
  echo "$SECONDS" >"$out_dir/$key.started"
  (
    status=0
    ctest "${args[@]}" >"$out_dir/$key.log" 2>&1 || status=$?
    echo "$status" >"$out_dir/$key.status"
    echo "$SECONDS" >"$out_dir/$key.ended"
  ) &
  echo $! >"$out_dir/$key.pid"
}

finish_tests() {
  local key=$1 name=$2 build_s=$3
  wait "$(cat "$out_dir/$key.pid")" || true
  cat "$out_dir/$key.log"
  count_ctest "$out_dir/$key.log"
  local status tests_s
  status=$(cat "$out_dir/$key.status" 2>/dev/null || echo 1)
  tests_s=$(($(cat "$out_dir/$key.ended") - $(cat "$out_dir/$key.started")))
  stages+=("$(printf '%-44s build %4d s, tests %4d s' "$name" "$build_s" "$tests_s")")
  echo "== stage: $name build $build_s s, tests $tests_s s"
  return "$status"
}

tsan_filter='^(Session|Transcripts|ProcessLog|CallLog|Http|Client|ReportTools|QueueDirectory|QueuePolicyConcurrency|ScopedProvider|BlockDocs|FakeOrvalis|TaskRunner|WorkerPool|AsyncHandlers|ExceptionBoundary|InternalErrors|BoundedWait|OrvalisBounds|ProviderRegistration|RequestChannel|MetricsFlow|AdminListener|AdminProcess|Readiness|Signals|AccessFileProcess|Drain|KeyRotation|TokenVerifierConcurrency|Audit)'
# Each stage's tests run while the next stage builds (its compiles niced);
# the release stage's own tests, packaging and interop among them, run on
# their own, as does fuzzing.
if [ "${KESTROVA_QUICK:-0}" != 1 ]; then
  echo "== ThreadSanitizer: concurrency paths"
  t0=$SECONDS
  build_stage build-tsan thread
  tsan_build=$((SECONDS - t0))
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" start_tests tsan build-tsan "$tsan_filter"
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer (ThreadSanitizer tests running meanwhile)"
  t0=$SECONDS
  build_stage build-asan address,undefined nice
  asan_build=$((SECONDS - t0))
  echo "== ThreadSanitizer tests"
  finish_tests tsan "ThreadSanitizer" "$tsan_build"
  # Packaging, the demo and interop run once, in the release stage.
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
    start_tests asan build-asan '' '^(Packaging|Demo|Interop)\.'
fi
echo "== Release build"
t0=$SECONDS
if [ "${KESTROVA_QUICK:-0}" != 1 ]; then
  build_stage build "" nice
else
  build_stage build ""
fi
release_build=$((SECONDS - t0))
if [ "${KESTROVA_QUICK:-0}" != 1 ]; then
  echo "== AddressSanitizer + UBSan tests"
  finish_tests asan "AddressSanitizer + UBSan" "$asan_build"
fi
echo "== Release tests"
start_tests release build
finish_tests release "Release (with packaging, interop, demo)" "$release_build"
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
