# Sourced by the test scripts that start real processes: a scratch
# directory, the processes started (stopped and reaped on exit), a failure
# that shows the tail of every log in the scratch directory, and waiting
# for a listener on loopback.
#   work   the scratch directory; logs written there as *.log are shown on failure
#   pids   the processes to stop on exit: add every one started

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

# Starts the fake Orvalis server with the given options on a port of its
# choosing and sets `orvalis` to its URL.
start_fake() {
  local fake=$1
  shift
  "$fake" --port 0 "$@" >"$work/fake.out" 2>"$work/fake.log" &
  pids+=($!)
  for _ in $(seq 200); do
    grep -q listening "$work/fake.out" && break
    sleep 0.05
  done
  orvalis=$(sed -n 's/^fake-orvalis listening on //p' "$work/fake.out")
  [ -n "$orvalis" ] || fail "the fake Orvalis server did not start"
}
