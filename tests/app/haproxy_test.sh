#!/usr/bin/env bash
# Two kestrova-mcp instances behind HAProxy, configured from
# packaging/haproxy.cfg: new sessions are spread over both instances, and
# every later request of a session reaches the instance that created it.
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

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$work"/*.log; do
    [ -e "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port nobody listens on now (another process may take it before ours
# binds it; the start then fails with the listener's error in the log).
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 40000))
    if ! listening "$p"; then
      echo "$p"
      return
    fi
  done
  fail "no free loopback port"
}

wait_listening() {
  local port=$1 pid=$2 what=$3
  for _ in $(seq 200); do
    listening "$port" && return 0
    kill -0 "$pid" 2>/dev/null || fail "$what exited before listening on $port"
    sleep 0.05
  done
  fail "$what is not listening on $port"
}

"$fake" --port 0 >"$work/fake.out" 2>"$work/fake.log" &
pids+=($!)
for _ in $(seq 200); do
  grep -q listening "$work/fake.out" && break
  sleep 0.05
done
orvalis=$(sed -n 's/^fake-orvalis listening on //p' "$work/fake.out")
[ -n "$orvalis" ] || fail "the fake Orvalis server did not start"

ports=()
for i in 1 2; do
  port=$(free_port)
  ports+=("$port")
  OVUSER=robot:secret KESTROVA_ALLOWED_HOSTS=$proxy_host \
    "$kestrova" --http "127.0.0.1:$port" --orvalis "$orvalis" --logfile "$work/mcp$i.log" \
    2>"$work/mcp$i.err.log" &
  pids+=($!)
  wait_listening "$port" "$!" "kestrova-mcp $i"
done

# The shipped configuration with this test's ports in place of the
# example's; everything else is used as written.
proxy_port=$(free_port)
sed -e "s/^\(    bind \)127\.0\.0\.1:8000\$/\1127.0.0.1:$proxy_port/" \
  -e "s/ 127\.0\.0\.1:8081 / 127.0.0.1:${ports[0]} /" \
  -e "s/ 127\.0\.0\.1:8082 / 127.0.0.1:${ports[1]} /" "$template" >"$work/haproxy.cfg"
grep -q "127.0.0.1:$proxy_port" "$work/haproxy.cfg" && grep -q "127.0.0.1:${ports[0]} " "$work/haproxy.cfg" &&
  grep -q "127.0.0.1:${ports[1]} " "$work/haproxy.cfg" || fail "the example's addresses changed; adjust this test"
haproxy -c -q -f "$work/haproxy.cfg" || fail "haproxy rejects the configuration"
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pids+=($!)
wait_listening "$proxy_port" "$!" haproxy

endpoint="http://$proxy_host:$proxy_port/mcp"
curl_mcp() {
  curl -sS --max-time 30 --resolve "$proxy_host:$proxy_port:127.0.0.1" \
    -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' "$@"
}

# One session from start to end; prints its identifier.
run_session() {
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

  code=$(curl_mcp "${s[@]}" -o "$body" -w '%{http_code}' -X DELETE "$endpoint")
  [ "$code" = 204 ] || fail "session $n: DELETE got $code: $(cat "$body")"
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
echo "ok"
