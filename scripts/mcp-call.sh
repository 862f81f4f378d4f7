#!/usr/bin/env bash
# Calls one tool of a kestrova-mcp HTTP endpoint and prints the tool's text:
#   scripts/mcp-call.sh http://127.0.0.1:8765/mcp ov_list_available_queues '{}'
# It opens a session (initialize, notifications/initialized), calls the tool
# and deletes the session again. Set KESTROVA_HTTP_TOKEN if the server needs it.
# Exit status: 0 when the tool answered, 2 when its result is marked as an
# error (the text is still printed), 1 when there was no result at all (the
# JSON-RPC error or the reason goes to standard error).
# The JSON is read with CMake's JSON support: cmake is there wherever the
# program was built, and no other JSON tool is needed.
set -euo pipefail
endpoint=${1:?usage: mcp-call.sh ENDPOINT TOOL [ARGUMENTS-JSON]}
tool=${2:?usage: mcp-call.sh ENDPOINT TOOL [ARGUMENTS-JSON]}
args=${3:-'{}'}

auth=()
if [ -n "${KESTROVA_HTTP_TOKEN:-}" ]; then auth=(-H "Authorization: Bearer $KESTROVA_HTTP_TOKEN"); fi
common=(-sS -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' "${auth[@]}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
curl "${common[@]}" -D "$work/headers" -o /dev/null "$endpoint" \
  -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"mcp-call","version":"1"}}}'
session=$(tr -d '\r' <"$work/headers" | awk -F': ' 'tolower($1)=="mcp-session-id"{print $2}')
if [ -z "$session" ]; then
  echo "mcp-call: no session from $endpoint" >&2
  exit 1
fi
hdr=(-H "Mcp-Session-Id: $session" -H 'Mcp-Protocol-Version: 2025-06-18')
curl "${common[@]}" "${hdr[@]}" -o /dev/null "$endpoint" -d '{"jsonrpc":"2.0","method":"notifications/initialized"}'
curl "${common[@]}" "${hdr[@]}" -o "$work/answer" "$endpoint" \
  -d "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"$tool\",\"arguments\":$args}}"
curl "${common[@]}" "${hdr[@]}" -o /dev/null -X DELETE "$endpoint" || true

# The answer is an event stream whose data lines are JSON-RPC messages, or
# the one message itself; the call's answer is the one with id 2.
tr -d '\r' <"$work/answer" | sed -n 's/^data: //p' >"$work/messages"
[ -s "$work/messages" ] || tr -d '\r' <"$work/answer" >"$work/messages"
grep -m1 -E '^\{"jsonrpc":"2.0","id":2[,}]' "$work/messages" >"$work/message" || {
  echo "mcp-call: no answer to the call from $endpoint: $(head -c 300 "$work/answer")" >&2
  exit 1
}

cat >"$work/read.cmake" <<'CMAKE'
file(READ "${message}" json)
string(JSON why ERROR_VARIABLE none GET "${json}" error message)
if(NOT none)
  file(WRITE "${out}.status" "rpc")
  file(WRITE "${out}" "${why}\n")
  return()
endif()
file(WRITE "${out}" "")
string(JSON count ERROR_VARIABLE bad LENGTH "${json}" result content)
if(bad)
  set(count 0)
endif()
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON type GET "${json}" result content ${i} type)
    if(type STREQUAL "text")
      string(JSON text GET "${json}" result content ${i} text)
      file(APPEND "${out}" "${text}\n")
    endif()
  endforeach()
endif()
string(JSON isError ERROR_VARIABLE none GET "${json}" result isError)
if(NOT none AND isError)
  file(WRITE "${out}.status" "tool")
else()
  file(WRITE "${out}.status" "ok")
endif()
CMAKE
cmake -Dmessage="$work/message" -Dout="$work/text" -P "$work/read.cmake"
case $(cat "$work/text.status") in
ok) cat "$work/text" ;;
tool)
  cat "$work/text"
  echo "mcp-call: $tool reported an error" >&2
  exit 2
  ;;
*)
  echo "mcp-call: $tool: $(cat "$work/text")" >&2
  exit 1
  ;;
esac
