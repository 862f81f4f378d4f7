#!/usr/bin/env bash
# Installs the Debian packages that building and testing kestrova-mcp need.
# Idempotent: packages already present are left alone, and apt is not touched
# at all when nothing is missing.
set -euo pipefail

packages=(
  build-essential
  cmake
  pkg-config
  libboost1.81-dev
  libboost-json1.81-dev  # only the envelope benchmark's baseline uses it
  libboost-system1.81-dev
  libcurl4-openssl-dev
  libssl-dev  # the fake Orvalis server's TLS mode in the tests
  openssl     # test certificates are made at test time
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  curl
  haproxy
  nodejs
  clang               # the fuzz targets (scripts/fuzz.sh)
  libclang-rt-14-dev  # libFuzzer and clang's sanitizer runtimes, which clang only recommends
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node may already come from elsewhere (it is only used to compare benchmark
# figures); do not fight an existing install.
if command -v node >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [ "$p" = nodejs ] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "bootstrap: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
