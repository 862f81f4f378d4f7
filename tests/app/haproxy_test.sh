#!/usr/bin/env bash
# Two kestrova-mcp instances behind HAProxy, configured from
# packaging/haproxy.cfg: new sessions are spread over both instances, and
# every later request of a session reaches the instance that created it;
# modern (sessionless) requests are spread one by one, even on one client
# connection. Then one instance stops in the middle of a run of modern
# calls: they keep succeeding on the other, and a legacy session of the
# stopped instance gets 404 and starts afresh there.
#   haproxy_test.sh KESTROVA_BIN FAKE_ORVALIS_BIN HAPROXY_CFG
# Everything listens on loopback; every process started here is stopped on
# exit.
set -euo pipefail
kestrova=${1:?kestrova-mcp binary}
fake=${2:?fake-orvalis binary}
template=${3:?haproxy.cfg}
sessions=6
# The name clients use for the proxy; the instances must allow it.
proxy_host=mcp.example

command -v haproxy >/dev/null || {
  echo "FAIL: haproxy is not installed (scripts/bootstrap.sh installs it)" >&2
  exit 1
}

source "$(dirname "${BASH_SOURCE[0]}")/../support/script_lib.sh"

start_fake "$fake"

# One instance on the MCP and admin ports given; $i names it.
start_instance() {
  OVUSER=robot:secret KESTROVA_ALLOWED_HOSTS=$proxy_host KESTROVA_ADMIN_ADDR="127.0.0.1:$2" \
    "$kestrova" --http "127.0.0.1:$1" --orvalis "$orvalis" --logfile "$work/mcp$i.log" \
    2>"$work/mcp$i.err.log" &
  pids+=($!)
}
ports=()
admin_ports=()
for i in 1 2; do
  start_listening 2 "$work/mcp$i.err.log" "kestrova-mcp $i" start_instance
  ports+=("${bound[0]}")
  admin_ports+=("${bound[1]}")
done

# The shipped configuration with this test's ports in place of the
# example's; everything else is used as written.
start_proxy() {
  sed -e "s/^\(    bind \)127\.0\.0\.1:8000\$/\1127.0.0.1:$1/" \
    -e "s/ 127\.0\.0\.1:8081 / 127.0.0.1:${ports[0]} /" \
    -e "s/ 127\.0\.0\.1:8082 / 127.0.0.1:${ports[1]} /" \
    -e "s/ check port 9091\$/ check port ${admin_ports[0]}/" \
    -e "s/ check port 9092\$/ check port ${admin_ports[1]}/" "$template" >"$work/haproxy.cfg"
  grep -q "127.0.0.1:$1" "$work/haproxy.cfg" && grep -q "127.0.0.1:${ports[0]} " "$work/haproxy.cfg" &&
    grep -q "127.0.0.1:${ports[1]} " "$work/haproxy.cfg" && grep -q "check port ${admin_ports[0]}\$" "$work/haproxy.cfg" &&
    grep -q "check port ${admin_ports[1]}\$" "$work/haproxy.cfg" || fail "the example's addresses changed; adjust this test"
  haproxy -c -q -f "$work/haproxy.cfg" || fail "haproxy rejects the configuration"
  haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
  pids+=($!)
}
start_listening 1 "$work/haproxy.log" haproxy start_proxy
proxy_port=${bound[0]}

endpoint="http://$proxy_host:$proxy_port/mcp"
curl_mcp() {
  curl -sS --max-time 30 --resolve "$proxy_host:$proxy_port:127.0.0.1" \
    -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' "$@"
}

# Opens a session and calls a tool in it; prints its identifier.
run_session_open() {
  local n=$1 hdr="$work/h$1" body="$work/b$1" code sid
  code=$(curl_mcp -D "$hdr" -o "$body" -w '%{http_code}' "$endpoint" \
    -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"haproxy-test","version":"1"}}}')
  [ "$code" = 200 ] || fail "session $n: initialize got $code: $(cat "$body")"
  sid=$(tr -d '\r' <"$hdr" | awk -F': ' 'tolower($1)=="mcp-session-id"{print $2}')
  [[ $sid =~ ^[A-Z2-7]{26}$ ]] || fail "session $n: no session identifier in: $(cat "$hdr")"
  grep -q '"serverInfo"' "$body" || fail "session $n: initialize answered $(cat "$body")"
  local s=(-H "Mcp-Session-Id: $sid" -H 'Mcp-Protocol-Version: 2025-06-18')

  code=$(curl_mcp "${s[@]}" -o "$body" -w '%{http_code}' "$endpoint" \
    -d '{"jsonrpc":"2.0","method":"notifications/initialized"}')
  [ "$code" = 202 ] || fail "session $n: notifications/initialized got $code: $(cat "$body")"

  code=$(curl_mcp "${s[@]}" -o "$body" -w '%{http_code}' "$endpoint" \
    -d '{"jsonrpc":"2.0","id":2,"method":"tools/list"}')
  [ "$code" = 200 ] && grep -q '"ov_list_available_queues"' "$body" ||
    fail "session $n: tools/list got $code: $(cat "$body")"

  code=$(curl_mcp "${s[@]}" -o "$body" -w '%{http_code}' "$endpoint" \
    -d '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"ov_list_available_queues","arguments":{}}}')
  [ "$code" = 200 ] && grep -q '"id":3' "$body" && grep -q 'Sales' "$body" && ! grep -q '"isError":true' "$body" ||
    fail "session $n: tools/call got $code: $(cat "$body")"

  echo "$sid"
}

# One session from start to end; prints its identifier.
run_session() {
  local n=$1 sid code
  sid=$(run_session_open "$n") || exit 1
  code=$(curl_mcp -H "Mcp-Session-Id: $sid" -H 'Mcp-Protocol-Version: 2025-06-18' -o "$work/b$n" -w '%{http_code}' \
    -X DELETE "$endpoint")
  [ "$code" = 204 ] || fail "session $n: DELETE got $code: $(cat "$work/b$n")"
  echo "$sid"
}

ids=()
for n in $(seq "$sessions"); do
  sid=$(run_session "$n") || exit 1
  ids+=("$sid")
done

# Each session shows up in exactly one instance's log, with its tool call.
declare -A per_instance=([1]=0 [2]=0)
for sid in "${ids[@]}"; do
  owners=()
  for i in 1 2; do
    if grep -qF "[ses=$sid]" "$work/mcp$i.log"; then owners+=("$i"); fi
  done
  [ "${#owners[@]}" -eq 1 ] || fail "session $sid is in the logs of instances: ${owners[*]:-none}"
  grep -qF "[ses=$sid] Tool: ov_list_available_queues" "$work/mcp${owners[0]}.log" ||
    fail "the tool call of session $sid is not in the log of instance ${owners[0]}"
  per_instance[${owners[0]}]=$((per_instance[${owners[0]}] + 1))
done
echo "sessions per instance: 1=${per_instance[1]} 2=${per_instance[2]}"
[ "${per_instance[1]}" -gt 0 ] && [ "${per_instance[2]}" -gt 0 ] || fail "the sessions were not spread over both instances"

# The instances see the client's Host header through the proxy: a name that
# is not in KESTROVA_ALLOWED_HOSTS is refused.
code=$(curl -sS --max-time 30 -o /dev/null -w '%{http_code}' -H 'Host: other.example' \
  -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
  "http://127.0.0.1:$proxy_port/mcp" -d '{"jsonrpc":"2.0","id":1,"method":"ping"}')
[ "$code" = 403 ] || fail "a request for Host other.example through the proxy got $code, want 403"

# Modern requests: the revision in every request, no session.
modern=2026-07-28
meta="\"_meta\":{\"io.modelcontextprotocol/protocolVersion\":\"$modern\",\"io.modelcontextprotocol/clientInfo\":{\"name\":\"haproxy-test\",\"version\":\"1\"},\"io.modelcontextprotocol/clientCapabilities\":{}}"
modern_call_args() {  # ID TOOL: curl arguments of one modern tools/call
  printf '%s\n' -H "MCP-Protocol-Version: $modern" -H 'Mcp-Method: tools/call' -H "Mcp-Name: $2" \
    -d "{\"jsonrpc\":\"2.0\",\"id\":$1,\"method\":\"tools/call\",\"params\":{\"name\":\"$2\",\"arguments\":{},$meta}}"
}
# One modern call; fails the test unless it is answered with a result and
# no session identifier.
modern_call() {
  local id=$1 tool=$2 hdr="$work/mh" body="$work/mb" code args
  mapfile -t args < <(modern_call_args "$id" "$tool")
  code=$(curl_mcp -D "$hdr" -o "$body" -w '%{http_code}' "${args[@]}" "$endpoint") || code="curl error"
  [ "$code" = 200 ] && grep -q "\"id\":$id" "$body" && grep -q '"result"' "$body" && ! grep -q '"isError":true' "$body" ||
    fail "modern call $id ($tool) got $code: $(cat "$body")"
  ! grep -qi '^mcp-session-id' "$hdr" || fail "modern call $id was given a session: $(cat "$hdr")"
}
served() {  # INSTANCE TOOL: how many calls of TOOL the instance's call log shows
  grep -cF "Tool: $2" "$work/mcp$1.log" || true
}

# Eight modern calls on one client connection (curl keeps it open across
# --next): round robin sends them to both instances.
spread_tool=ov_list_available_historical_reports
args=()
for id in $(seq 8); do
  [ "$id" -gt 1 ] && args+=(--next)
  mapfile -t more < <(modern_call_args "$id" "$spread_tool")
  args+=(-H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' "${more[@]}"
    -o "$work/spread$id" "$endpoint")
done
curl -sS --max-time 30 --resolve "$proxy_host:$proxy_port:127.0.0.1" "${args[@]}" ||
  fail "the modern calls on one connection failed"
for id in $(seq 8); do
  grep -q "\"id\":$id" "$work/spread$id" && grep -q '"result"' "$work/spread$id" ||
    fail "modern call $id on one connection: $(cat "$work/spread$id")"
done
a=$(served 1 "$spread_tool")
b=$(served 2 "$spread_tool")
echo "modern calls per instance: 1=$a 2=$b"
[ "$((a + b))" -eq 8 ] && [ "$a" -gt 0 ] && [ "$b" -gt 0 ] || fail "modern calls were not spread over both instances"

# A legacy session on each instance, to see what becomes of them when
# instance 1 stops. Round robin alternates, so a few tries find both.
declare -A session_on=()
for n in $(seq 11 20); do
  sid=$(run_session_open "$n") || exit 1
  for i in 1 2; do
    if grep -qF "[ses=$sid]" "$work/mcp$i.log" && [ -z "${session_on[$i]:-}" ]; then session_on[$i]=$sid; fi
  done
  [ -n "${session_on[1]:-}" ] && [ -n "${session_on[2]:-}" ] && break
done
[ -n "${session_on[1]:-}" ] && [ -n "${session_on[2]:-}" ] || fail "no legacy session landed on each instance"

# A run of modern calls with instance 1 stopped in its middle: every call
# succeeds, those after the stop on instance 2.
stop_tool=ov_list_available_realtime_reports
for id in $(seq 100 129); do
  if [ "$id" -eq 110 ]; then
    kill "${pids[1]}"
    wait "${pids[1]}" 2>/dev/null || true
    before=$(served 2 "$stop_tool")
  fi
  modern_call "$id" "$stop_tool"
done
[ "$(served 2 "$stop_tool")" -eq "$((before + 20))" ] || fail "the calls after the stop were not served by instance 2"
echo "modern calls after instance 1 stopped: all 20 served by instance 2"

# The stopped instance's legacy session is unknown to instance 2: 404, and
# its client starts afresh. Instance 2's own session goes on.
legacy_call() {  # SID ID: prints the HTTP status of a tools/call in that session
  curl_mcp -H "Mcp-Session-Id: $1" -H 'Mcp-Protocol-Version: 2025-06-18' -o "$work/lb" -w '%{http_code}' "$endpoint" \
    -d "{\"jsonrpc\":\"2.0\",\"id\":$2,\"method\":\"tools/call\",\"params\":{\"name\":\"ov_list_available_queues\",\"arguments\":{}}}"
}
code=$(legacy_call "${session_on[1]}" 7)
[ "$code" = 404 ] || fail "the stopped instance's session got $code, want 404: $(cat "$work/lb")"
code=$(legacy_call "${session_on[2]}" 8)
[ "$code" = 200 ] && grep -q 'Sales' "$work/lb" || fail "instance 2's session got $code: $(cat "$work/lb")"
fresh=$(run_session_open 30) || exit 1
grep -qF "[ses=$fresh] Tool: ov_list_available_queues" "$work/mcp2.log" ||
  fail "the fresh session $fresh did not run on instance 2"
echo "ok"
