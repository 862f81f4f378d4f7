#!/usr/bin/env bash
# Calls one tool of a kestrova-mcp HTTP endpoint and prints the tool's text:
#   scripts/mcp-call.sh http://127.0.0.1:8765/mcp ov_list_available_queues '{}'
# It opens a session (initialize, notifications/initialized), calls the tool
# and deletes the session again. Set KESTROVA_HTTP_TOKEN if the server needs it.
set -euo pipefail
endpoint=${1:?usage: mcp-call.sh ENDPOINT TOOL [ARGUMENTS-JSON]}
tool=${2:?usage: mcp-call.sh ENDPOINT TOOL [ARGUMENTS-JSON]}
args=${3:-'{}'}

auth=()
if [ -n "${KESTROVA_HTTP_TOKEN:-}" ]; then auth=(-H "Authorization: Bearer $KESTROVA_HTTP_TOKEN"); fi
common=(-sS -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' "${auth[@]}")

headers=$(mktemp)
trap 'rm -f "$headers"' EXIT
curl "${common[@]}" -D "$headers" -o /dev/null "$endpoint" \
  -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"mcp-call","version":"1"}}}'
session=$(tr -d '\r' <"$headers" | awk -F': ' 'tolower($1)=="mcp-session-id"{print $2}')
if [ -z "$session" ]; then
  echo "mcp-call: no session from $endpoint" >&2
  exit 1
fi
hdr=(-H "Mcp-Session-Id: $session" -H 'Mcp-Protocol-Version: 2025-06-18')
curl "${common[@]}" "${hdr[@]}" -o /dev/null "$endpoint" -d '{"jsonrpc":"2.0","method":"notifications/initialized"}'
answer=$(curl "${common[@]}" "${hdr[@]}" "$endpoint" \
  -d "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"$tool\",\"arguments\":$args}}")
curl "${common[@]}" "${hdr[@]}" -o /dev/null -X DELETE "$endpoint" || true
# The answer is one server-sent event; print its JSON (the tool's text is inside).
printf '%s\n' "$answer" | sed -n 's/^data: //p'
