# Sourced by the test scripts that start real processes: a scratch
# directory, the processes started (stopped and reaped on exit), a failure
# that shows the tail of every log in the scratch directory, and waiting
# for servers to listen on loopback ports of their own.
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

# Whether process PID itself listens on the loopback PORT (someone else's
# listener there does not count).
listening_as() {
  local pid=$1 inode
  for inode in $(awk -v p="$(printf ':%04X' "$2")" 'substr($2, length($2) - 4) == p && $4 == "0A" { print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null); do
    find "/proc/$pid/fd" -maxdepth 1 -lname "socket:\[$inode\]" 2>/dev/null | grep -q . && return 0
  done
  return 1
}

# A loopback port nobody listens on now. It is taken from below the
# kernel's ephemeral range, so no outgoing connection of a test running
# beside this one holds it; another test may still choose it first, which
# start_listening copes with.
free_port() {
  local p low=32768 high=60999 first last
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  # Below 10000 live the well-known services; with an unusual range that
  # leaves no room, the ports above it are used instead.
  first=10000 last=$((low - 1))
  [ "$low" -gt 12000 ] || { first=$((high + 1)) last=65535; }
  [ "$first" -le "$last" ] || fail "no loopback port range outside the ephemeral one"
  for _ in $(seq 200); do
    p=$((first + (RANDOM * 32768 + RANDOM) % (last - first + 1)))
    if ! listening "$p"; then
      echo "$p"
      return
    fi
  done
  fail "no free loopback port"
}

# Calls START with COUNT free ports; START runs one server in the background
# on them and adds it to pids. Waits until it listens on every port. When a
# port was taken between its choice and the bind, as ERRLOG then says,
# starts it again on other ports. Sets `bound` to the ports used. (The
# locals carry a prefix so that START still sees its caller's variables.)
#   start_listening COUNT ERRLOG WHAT START
start_listening() {
  local _sl_count=$1 _sl_errlog=$2 _sl_what=$3 _sl_start=$4 _sl_try _sl_n _sl_p _sl_pid _sl_up
  for _sl_try in 1 2 3 4 5; do
    bound=()
    for ((_sl_n = 0; _sl_n < _sl_count; _sl_n++)); do
      _sl_p=$(free_port)
      while [[ " ${bound[*]} " == *" $_sl_p "* ]]; do _sl_p=$(free_port); done
      bound+=("$_sl_p")
    done
    "$_sl_start" "${bound[@]}"
    _sl_pid=${pids[-1]}
    _sl_up=1
    for _sl_p in "${bound[@]}"; do
      for _sl_n in $(seq 200); do
        listening_as "$_sl_pid" "$_sl_p" && continue 2
        kill -0 "$_sl_pid" 2>/dev/null || { _sl_up=0 && break 2; }
        sleep 0.05
      done
      fail "$_sl_what is not listening on $_sl_p"
    done
    [ "$_sl_up" = 1 ] && return 0
    wait "$_sl_pid" 2>/dev/null || true
    grep -qi "address already in use" "$_sl_errlog" 2>/dev/null ||
      fail "$_sl_what exited before listening on ${bound[*]}"
    echo "$_sl_what: a port was taken meanwhile (attempt $_sl_try); trying others" >&2
  done
  fail "$_sl_what found no free ports in 5 attempts"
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
