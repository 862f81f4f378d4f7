#!/usr/bin/env bash
# Install and packaging checks, run by CTest:
#   package_test.sh BUILD_DIR 'EXPECTED --version LINE' install
#     cmake --install into a scratch prefix; the installed binary runs, and
#     the unit, examples and the demo server land where they belong.
#   package_test.sh BUILD_DIR 'EXPECTED --version LINE' deb
#     cpack builds the Debian packages into a scratch folder; the server
#     package is unpacked (dpkg-deb -x, nothing is installed), its binary
#     runs, and its control data declares what a clean machine needs.
set -euo pipefail
build=${1:?build dir}
want_version=${2:?expected version line}
mode=${3:?install or deb}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

expect_file() { [ -f "$1" ] || fail "missing $1"; }

check_version() {
  local got
  got=$("$1" --version) || fail "$1 --version exited with $?"
  [ "$got" = "$want_version" ] || fail "$1 --version printed '$got', want '$want_version'"
}

# The unit must start the binary installed beside it (and nothing else).
check_unit() {
  local unit=$1 bin=$2
  expect_file "$unit"
  start=$(sed -n 's/^ExecStart=//p' "$unit")
  [[ $start == *"; exec $bin --http 127.0.0.1:8080 --orvalis \"\$\${ORVALIS_URL}\"'" ]] ||
    fail "$unit does not start $bin: $start"
  grep -qx 'EnvironmentFile=-/etc/default/kestrova-mcp' "$unit" || fail "$unit lacks the environment file"
  grep -qx 'RestartPreventExitStatus=78' "$unit" || fail "$unit restarts after a configuration error"
  grep -qx 'LimitNOFILE=65536' "$unit" || fail "$unit leaves the descriptor limit at the system's default"
  # The start command as systemd runs it: "$$" becomes "$", and the words
  # are split as a shell splits them.
  cmd=${start//\$\$/\$}
  # An unedited settings file (ORVALIS_URL empty or absent): status 78, which
  # the unit does not restart, and one line naming the setting to edit.
  for settings in 'ORVALIS_URL=' ''; do
    status=0
    env -i PATH=/usr/bin:/bin $settings bash -c "$cmd" >"$scratch/unit.out" 2>"$scratch/unit.err" || status=$?
    [ "$status" -eq 78 ] || fail "an empty ORVALIS_URL ends the start with status $status, not 78"
    [ "$(wc -l <"$scratch/unit.err")" -eq 1 ] && grep -q 'ORVALIS_URL is empty: set it .* in /etc/default/kestrova-mcp' "$scratch/unit.err" ||
      fail "the journal line does not name the setting: $(cat "$scratch/unit.err")"
    [ ! -s "$scratch/unit.out" ] || fail "the check wrote to standard output"
  done
}

# The installed unit's start runs the installed binary with the URL:
# a bound that does not parse makes that binary say so and end.
check_unit_runs() {
  local unit=$1
  start=$(sed -n 's/^ExecStart=//p' "$unit")
  cmd=${start//\$\$/\$}
  status=0
  env -i PATH=/usr/bin:/bin ORVALIS_URL=https://orvalis.example/ KESTROVA_ORVALIS_TIMEOUT=soon \
    bash -c "$cmd" >"$scratch/unit.out" 2>"$scratch/unit.err" || status=$?
  [ "$status" -eq 1 ] || fail "the unit's start with a bad bound ended with status $status: $(cat "$scratch/unit.err")"
  grep -q 'KESTROVA_ORVALIS_TIMEOUT: invalid value "soon"' "$scratch/unit.err" ||
    fail "the unit's start did not reach the program: $(cat "$scratch/unit.err")"
  if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "$unit" >"$scratch/verify.log" 2>&1 || fail "systemd-analyze verify: $(cat "$scratch/verify.log")"
  fi
}

# The settings example names every KESTROVA_ variable the program reads (the
# names are in its binary), and so does a table of the README.
check_settings() {
  local bin=$1 example=$2 readme=$3
  names=$(grep -aoE 'KESTROVA_[A-Z][A-Z_]*[A-Z]' "$bin" | sort -u)
  [ -n "$names" ] || fail "no KESTROVA_ variable found in $bin"
  for name in $names; do
    grep -qE "^#?$name=" "$example" || fail "$example does not list $name"
    grep -qF "| \`$name\` |" "$readme" || fail "the README's settings table does not list $name"
  done
}

case $mode in
install)
  prefix=$scratch/prefix
  cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" || {
    cat "$scratch/install.log" >&2
    fail "cmake --install failed"
  }
  check_version "$prefix/bin/kestrova-mcp"
  check_unit "$prefix/lib/systemd/system/kestrova-mcp.service" "$prefix/bin/kestrova-mcp"
  check_unit_runs "$prefix/lib/systemd/system/kestrova-mcp.service"
  check_settings "$prefix/bin/kestrova-mcp" "$prefix/share/doc/kestrova-mcp/examples/kestrova-mcp.default" \
    "$prefix/share/doc/kestrova-mcp/README.md"
  expect_file "$prefix/share/doc/kestrova-mcp/examples/haproxy.cfg"
  expect_file "$prefix/share/doc/kestrova-mcp/examples/kestrova-mcp.default"
  expect_file "$prefix/share/doc/kestrova-mcp/examples/kestrova-mcp.logrotate"
  expect_file "$prefix/share/doc/kestrova-mcp/examples/access.example.json"
  expect_file "$prefix/share/doc/kestrova-mcp/README.md"
  [ -x "$prefix/bin/fake-orvalis" ] || fail "the demo component did not install fake-orvalis"
  # The server component alone carries no test code.
  cmake --install "$build" --prefix "$scratch/server-only" --component server >/dev/null
  [ ! -e "$scratch/server-only/bin/fake-orvalis" ] || fail "fake-orvalis is in the server component"
  [ -x "$scratch/server-only/bin/kestrova-mcp" ] || fail "kestrova-mcp is not in the server component"
  ;;
deb)
  (cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out") >"$scratch/cpack.log" 2>&1 || {
    cat "$scratch/cpack.log" >&2
    fail "cpack failed"
  }
  shopt -s nullglob
  debs=("$scratch"/out/kestrova-mcp_*.deb)
  demos=("$scratch"/out/kestrova-mcp-demo_*.deb)
  [ "${#debs[@]}" -eq 1 ] || fail "want one kestrova-mcp package, got: $(ls "$scratch/out")"
  [ "${#demos[@]}" -eq 1 ] || fail "want one kestrova-mcp-demo package, got: $(ls "$scratch/out")"
  deb=${debs[0]}

  dpkg-deb -f "$deb" Package Version Architecture Maintainer Depends Description >"$scratch/control"
  cat "$scratch/control"
  grep -qx 'Package: kestrova-mcp' "$scratch/control" || fail "wrong package name"
  want_pkg_version=$(awk '{print $3}' <<<"$want_version")
  grep -qx "Version: $want_pkg_version" "$scratch/control" || fail "wrong version, want $want_pkg_version"
  grep -q '^Maintainer: .*<.*@.*>' "$scratch/control" || fail "no maintainer address"
  grep -q '^Description: MCP server' "$scratch/control" || fail "no description"
  depends=$(sed -n 's/^Depends: //p' "$scratch/control")
  # Package names only, without version constraints.
  names=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
  # libcurl and libcrypto are loaded at run time, so they are named by hand;
  # everything else comes from the libraries the binary links.
  for pkg in libcurl4 libssl3 libc6; do
    grep -qxF "$pkg" <<<"$names" || fail "Depends lacks $pkg: $depends"
  done
  # grep reads whole files here: with pipefail, "cmd | grep -q" can fail when
  # grep stops reading early.
  dpkg-deb -I "$deb" >"$scratch/info"
  grep -q 'Depends:.*libcurl4' "$scratch/info" || fail "dpkg-deb -I shows no libcurl4 dependency"

  dpkg-deb -c "$deb" | awk '{print $NF}' >"$scratch/contents"
  for f in ./usr/bin/kestrova-mcp ./usr/lib/systemd/system/kestrova-mcp.service \
    ./usr/share/doc/kestrova-mcp/examples/haproxy.cfg ./usr/share/doc/kestrova-mcp/examples/kestrova-mcp.default \
    ./usr/share/doc/kestrova-mcp/examples/kestrova-mcp.logrotate \
    ./usr/share/doc/kestrova-mcp/examples/access.example.json; do
    grep -qx -- "$f" "$scratch/contents" || fail "$f is not in the package"
  done
  if grep -Eq 'fake|test|gtest' "$scratch/contents"; then
    fail "test code in the server package: $(grep -E 'fake|test|gtest' "$scratch/contents")"
  fi
  dpkg-deb -c "${demos[0]}" >"$scratch/demo-contents"
  grep -q ' \./usr/bin/fake-orvalis$' "$scratch/demo-contents" || fail "fake-orvalis is not in the demo package"
  grep -q '^kestrova-mcp ' <<<"$(dpkg-deb -f "${demos[0]}" Depends)" || fail "the demo package does not depend on kestrova-mcp"

  dpkg-deb -x "$deb" "$scratch/root"
  readelf -d "$scratch/root/usr/bin/kestrova-mcp" >"$scratch/dynamic"
  ldconfig -p >"$scratch/ldcache"
  for lib in $(sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' "$scratch/dynamic"); do
    path=$(awk -v l="$lib" '$1 == l && /x86-64/ {p = $NF} END {print p}' "$scratch/ldcache")
    [ -n "$path" ] || fail "cannot find $lib"
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")")
    pkg=${owner%%:*}
    grep -qxF "$pkg" <<<"$names" || fail "the binary links $lib ($pkg), which Depends lacks: $depends"
  done
  check_version "$scratch/root/usr/bin/kestrova-mcp"
  check_unit "$scratch/root/usr/lib/systemd/system/kestrova-mcp.service" /usr/bin/kestrova-mcp
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "ok: $mode"
