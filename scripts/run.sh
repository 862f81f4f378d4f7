#!/usr/bin/env bash
# Builds kestrova-mcp and runs it.
#   scripts/run.sh            the demo: the bundled fake Orvalis server with
#                             sample data, and kestrova-mcp over HTTP against it
#   scripts/run.sh ARGS...    kestrova-mcp with your own arguments
# KESTROVA_DEMO_CHECK=1 makes the demo call two tools (the queue directory and
# a historical report), print what they return and exit.
# KESTROVA_BUILD_DIR picks the build directory (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KESTROVA_BUILD_DIR:-build}

bash scripts/bootstrap.sh >&2
# A build directory that is already configured keeps its own settings.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target kestrova-mcp fake-orvalis >&2

if [ "$#" -gt 0 ]; then
  exec "$build/kestrova-mcp" "$@"
fi

free_port() {
  local p
  for p in $(seq "${1}" $((${1} + 200))); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  echo "no free port near $1" >&2
  exit 1
}

workdir=$(mktemp -d)
cleanup() {
  kill "${mcp_pid:-}" "${fake_pid:-}" 2>/dev/null || true
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The fake server picks its own port and says which.
"$build/tests/support/fake-orvalis" --port 0 >"$workdir/fake.out" &
fake_pid=$!
for _ in $(seq 100); do
  grep -q listening "$workdir/fake.out" 2>/dev/null && break
  sleep 0.05
done
fake_url=$(sed -n 's/.*listening on //p' "$workdir/fake.out" | head -n 1)
if [ -z "$fake_url" ]; then
  echo "the fake Orvalis server did not start" >&2
  exit 1
fi

port=$(free_port "${KESTROVA_DEMO_PORT:-8765}")
OVUSER=robot:secret "$build/kestrova-mcp" --http "127.0.0.1:$port" --orvalis "$fake_url" --logfile "$workdir/kestrova-mcp.log" &
mcp_pid=$!
endpoint="http://127.0.0.1:$port/mcp"
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

cat <<MSG
kestrova-mcp demo is running.
  MCP endpoint (Streamable HTTP): $endpoint
  Back end: the bundled fake Orvalis server at $fake_url (sample data)
  Client configuration to paste:  { "mcpServers": { "kestrova": { "type": "http", "url": "$endpoint" } } }
  Try it:  scripts/mcp-call.sh $endpoint ov_list_available_queues
  Log: $workdir/kestrova-mcp.log   (Ctrl-C stops the demo)
MSG

if [ "${KESTROVA_DEMO_CHECK:-0}" = 1 ]; then
  echo "== ov_list_available_queues"
  bash scripts/mcp-call.sh "$endpoint" ov_list_available_queues
  # One documented block on two of the demo's queues over the last week.
  echo "== ov_run_historical_report (OkDO.AgentsOnQueue, queues 300 and 301), first 300 characters"
  from=$(date -u -d '7 days ago' +%Y-%m-%d.00:00:00)
  to=$(date -u +%Y-%m-%d.23:59:59)
  status=0
  report=$(bash scripts/mcp-call.sh "$endpoint" ov_run_historical_report \
    "{\"queues\":[\"300\",\"301\"],\"from\":\"$from\",\"to\":\"$to\",\"blocks\":[\"OkDO.AgentsOnQueue\"]}") || status=$?
  printf '%s\n' "${report:0:300}"
  if [ "$status" -ne 0 ] || [ -z "$report" ]; then
    echo "the report call failed" >&2
    exit 1
  fi
  echo "== ov_realtime with a block Orvalis does not know: a result marked as an error"
  status=0
  bash scripts/mcp-call.sh "$endpoint" ov_realtime '{"queues":["300"],"blocks":["No.SuchBlock"]}' || status=$?
  echo "mcp-call exit status $status"
  exit 0
fi
wait "$mcp_pid"
