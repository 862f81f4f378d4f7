#!/usr/bin/env bash
# Builds kestrova-mcp and runs every test: the concurrency tests under
# ThreadSanitizer, then every test but packaging under AddressSanitizer +
# UndefinedBehaviorSanitizer, then everything in a normal build, then every
# fuzz target for a bounded time (scripts/fuzz.sh). Set KESTROVA_QUICK=1 to
# run the normal build only.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

jobs=$(nproc 2>/dev/null || echo 2)

build_and_test() {
  local dir=$1 sanitize=$2 filter=${3:-} exclude=${4:-}
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_SANITIZE="$sanitize" -DKESTROVA_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$jobs"
  local args=(--test-dir "$dir" --output-on-failure -j "$jobs")
  if [ -n "$filter" ]; then args+=(-R "$filter"); fi
  if [ -n "$exclude" ]; then args+=(-E "$exclude"); fi
  ctest "${args[@]}"
}

if [ "${KESTROVA_QUICK:-0}" != 1 ]; then
  echo "== ThreadSanitizer: concurrency paths"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    build_and_test build-tsan thread '^(Session|Transcripts|ProcessLog|CallLog|Http|Client|ReportTools|QueueDirectory|BlockDocs|FakeOrvalis|TaskRunner|WorkerPool|AsyncHandlers|ExceptionBoundary|InternalErrors|BoundedWait|OrvalisBounds|ProviderRegistration|RequestChannel|MetricsFlow|AdminListener|AdminProcess|Readiness)'
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
    build_and_test build-asan address,undefined '' '^(Packaging|Demo|Interop)\.'  # these run once, below
fi
echo "== Release build"
build_and_test build ""
if [ "${KESTROVA_QUICK:-0}" != 1 ]; then
  echo "== Fuzzing"
  bash scripts/fuzz.sh
fi
