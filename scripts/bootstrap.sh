#!/usr/bin/env bash
# Installs the Debian packages that building and testing kestrova-mcp need,
# then the interop tests' pinned npm packages. Idempotent: packages already
# present are left alone, and apt and npm are not touched at all when nothing
# is missing.
set -euo pipefail

packages=(
  build-essential
  cmake
  ninja-build  # scripts/test.sh builds with Ninja when it is there
  pkg-config
  libboost1.81-dev
  libboost-json1.81-dev  # only the envelope benchmark's baseline uses it
  libboost-system1.81-dev
  libcurl4-openssl-dev
  libssl-dev  # access-token signatures (libcrypto); the fake Orvalis server's TLS mode in the tests
  openssl     # test certificates are made at test time
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  curl
  haproxy
  nodejs
  npm                 # installs the interop tests' pinned packages (scripts/interop_deps.sh)
  clang               # the fuzz targets (scripts/fuzz.sh)
  libclang-rt-14-dev  # libFuzzer and clang's sanitizer runtimes, which clang only recommends
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node may already come from elsewhere (it compares benchmark figures and
# runs the interop tests' npm pins); do not fight an existing install.
if command -v node >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [ "$p" = nodejs ] || { [ "$p" = npm ] && command -v npm >/dev/null 2>&1; } || filtered+=("$p")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The interop tests' npm pins (tests/interop/package-lock.json), into a
# per-user cache; nothing happens once they are there. Without network and
# cache their tests are skipped, saying so, and everything else still runs.
bash "$(dirname "$0")/interop_deps.sh" >/dev/null ||
  echo "bootstrap: the interop packages are not installed; their tests will be skipped" >&2
