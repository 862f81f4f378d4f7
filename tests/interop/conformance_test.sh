#!/usr/bin/env bash
# The official MCP conformance suite (pinned in package-lock.json, run on
# the Node 22 pinned beside it) against kestrova-mcp over HTTP, for every
# server scenario that one protocol revision requires. Scenarios that cannot
# apply to this server are listed, with their reasons, in
# conformance/expected-failures-REVISION.yaml; the suite fails the run on
# any other failure and on a listed scenario that passes.
#   conformance_test.sh KESTROVA_BIN FAKE_ORVALIS_BIN SOURCE_DIR REVISION
# Exits 77 (skipped) only when the pinned packages cannot be installed.
set -euo pipefail
kestrova=${1:?kestrova-mcp binary}
fake=${2:?fake-orvalis binary}
src=${3:?source directory}
revision=${4:?protocol revision}
baseline=$src/tests/interop/conformance/expected-failures-$revision.yaml
[ -f "$baseline" ] || { echo "FAIL: no $baseline" >&2; exit 1; }

if ! deps=$(bash "$src/scripts/interop_deps.sh"); then
  echo "SKIP: the pinned conformance suite could not be installed (see above); this run does not check conformance"
  exit 77
fi
node=$deps/node_modules/.bin/node

source "$(dirname "${BASH_SOURCE[0]}")/../support/script_lib.sh"

start_fake "$fake"

start_server() {
  OVUSER=robot:secret "$kestrova" --http "127.0.0.1:$1" --orvalis "$orvalis" --logfile "$work/mcp.log" \
    2>"$work/mcp.err.log" &
  pids+=($!)
}
start_listening 1 "$work/mcp.err.log" kestrova-mcp start_server
port=${bound[0]}

# The suite writes its results under the working directory.
cd "$work"
timeout 240 "$node" "$deps/node_modules/.bin/conformance" server --url "http://localhost:$port/mcp" \
  --requirements "$revision" --expected-failures "$baseline" --timeout 10000 >"$work/suite.out" 2>&1 ||
  { cat "$work/suite.out"; fail "the conformance suite for $revision"; }
cat "$work/suite.out"
kill -0 "${pids[1]}" 2>/dev/null || fail "kestrova-mcp died during the suite"
echo "ok"
