#!/usr/bin/env bash
# The README's first command, `bash scripts/run.sh`, in its check mode: it
# starts the fake Orvalis server and kestrova-mcp over HTTP, calls the queue
# directory and a historical report through MCP, prints both, then makes a
# call whose result is marked as an error, and exits. The test asserts that
# scripts/mcp-call.sh printed the tools' own text (sample data from the first
# two, the refusal and exit status 2 from the last), and that the demo left no
# process and no scratch folder behind.
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=${1:?source directory}
build=${2:?build directory}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- demo output" >&2
  cat "$work/out" >&2 || true
  echo "--- demo errors (last lines)" >&2
  tail -n 20 "$work/err" >&2 || true
  exit 1
}

# timeout sends TERM, on which the script still stops its demo processes.
status=0
KESTROVA_DEMO_CHECK=1 KESTROVA_BUILD_DIR="$build" timeout 240 bash "$src/scripts/run.sh" \
  >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "the demo's check mode ended with status $status"
out=$(cat "$work/out")

# The queue directory of the fake server: groups with their queue ids, as the
# tool's own text (scripts/mcp-call.sh prints it, not the JSON-RPC message).
queues=$(sed -n '/^== ov_list_available_queues$/{n;p}' <<<"$out")
[[ $queues == '[{"name":"Sales","queues":["300","301"]},{"name":"Support","queues":["302","303"]},'* ]] ||
  fail "the queue call did not print the queue directory's text: $queues"
if grep -qF '"jsonrpc"' <<<"$out"; then fail "mcp-call printed a JSON-RPC message instead of the tool's text"; fi
# The report: an OK envelope and rows of the block asked for.
grep -qF '"Status":"OK"' <<<"$out" || fail "the report's status is not OK"
grep -qF '"OkDO.AgentsOnQueue":[{"' <<<"$out" || fail "no rows of OkDO.AgentsOnQueue in the report"
# A result marked as an error: its text, and exit status 2.
grep -qF '{"Result":{"Status":"KO","Description":"Unknown data block No.SuchBlock"' <<<"$out" ||
  fail "the error result's text was not printed"
grep -qx 'mcp-call exit status 2' <<<"$out" || fail "mcp-call did not end with status 2 on an error result"
grep -qxF 'mcp-call: ov_realtime reported an error' "$work/err" || fail "no error line from mcp-call"

# Clean-up: both servers stop listening and the demo's scratch folder is gone.
endpoint=$(sed -n 's/.*MCP endpoint (Streamable HTTP): //p' <<<"$out")
fake=$(sed -n 's/.*Back end: the bundled fake Orvalis server at \([^ ]*\).*/\1/p' <<<"$out")
logdir=$(sed -n 's/.*Log: \([^ ]*\)\/kestrova-mcp.log.*/\1/p' <<<"$out")
[ -n "$endpoint" ] && [ -n "$fake" ] && [ -n "$logdir" ] || fail "the demo did not print its endpoints and log"
for url in "$endpoint" "$fake"; do
  hostport=${url#http://}
  hostport=${hostport%%/*}
  gone=0
  for _ in $(seq 100); do
    if ! (exec 3<>"/dev/tcp/${hostport%:*}/${hostport##*:}") 2>/dev/null; then
      gone=1
      break
    fi
    sleep 0.05
  done
  [ "$gone" -eq 1 ] || fail "something still listens at $url after the demo ended"
done
[ ! -e "$logdir" ] || fail "the demo left $logdir behind"
echo "demo check passed"
