#!/usr/bin/env bash
# The official MCP TypeScript client (pinned in package-lock.json) against
# one running kestrova-mcp over HTTP, once in the modern revision and once
# with the legacy handshake, then over stdio in both; the fake Orvalis server
# answers the tools and holds one block's answer long enough to cancel it.
#   client_test.sh KESTROVA_BIN FAKE_ORVALIS_BIN SOURCE_DIR
# Exits 77 (skipped) only when the pinned packages cannot be installed.
set -euo pipefail
kestrova=${1:?kestrova-mcp binary}
fake=${2:?fake-orvalis binary}
src=${3:?source directory}

if ! deps=$(bash "$src/scripts/interop_deps.sh"); then
  echo "SKIP: the pinned MCP client could not be installed (see above); this run does not check interop"
  exit 77
fi
node=$deps/node_modules/.bin/node

source "$(dirname "${BASH_SOURCE[0]}")/../support/script_lib.sh"

start_fake "$fake" --slow-ms 120000 --slow-block AgentsDO.AgentBillableTimeByHour
export OVUSER=robot:secret

start_server() {
  "$kestrova" --http "127.0.0.1:$1" --orvalis "$orvalis" --logfile "$work/http.log" 2>"$work/http.err.log" &
  pids+=($!)
}
start_listening 1 "$work/http.err.log" kestrova-mcp start_server
port=${bound[0]}

# The server's side of a cancel: every call the log shows as started also
# shows as completed (the held one included, which only a cancel ends), and
# none took as long as the fake holds its answer.
all_calls_ended() {
  local log=$1 started ended slowest
  for _ in $(seq 100); do
    started=$(grep -c '\] Tool: ' "$log" || true)
    ended=$(grep -c '\] Tool completed in ' "$log" || true)
    [ "$started" -gt 0 ] && [ "$started" = "$ended" ] && break
    sleep 0.05
  done
  [ "$started" -gt 0 ] && [ "$started" = "$ended" ] || fail "$log: $started calls started, $ended completed"
  slowest=$(sed -n 's/.*\] Tool completed in \([0-9]*\)ms.*/\1/p' "$log" | sort -n | tail -n 1)
  [ "$slowest" -lt 10000 ] || fail "$log: a call took ${slowest}ms; the cancelled one was not cut short"
}

for mode in modern legacy; do
  timeout 120 "$node" "$src/tests/interop/client_check.mjs" "$deps" "$mode" http "http://127.0.0.1:$port/mcp" ||
    fail "the $mode client over HTTP"
done
all_calls_ended "$work/http.log"
kill -0 "${pids[1]}" 2>/dev/null || fail "the HTTP server died"
for mode in modern legacy; do
  timeout 120 "$node" "$src/tests/interop/client_check.mjs" "$deps" "$mode" stdio \
    "$kestrova" --orvalis "$orvalis" --logfile "$work/stdio-$mode.log" || fail "the $mode client over stdio"
  all_calls_ended "$work/stdio-$mode.log"
done
echo "ok"
