#!/usr/bin/env bash
# Installs the test-only Node packages pinned in tests/interop/package-lock.json
# (the official MCP TypeScript client, the official conformance suite and the
# Node 22 that suite needs) into a cache directory named after the lockfile's
# digest, and prints that directory. Once installed, nothing touches the
# network again; a new lockfile gets a directory of its own.
#   interop_deps.sh            install if needed, print the directory
# Exits 1, saying why on standard error, when npm is missing or the install
# fails (for example with no network and nothing cached).
set -euo pipefail
src=$(cd "$(dirname "$0")/../tests/interop" && pwd)
command -v npm >/dev/null || { echo "interop_deps: npm is not installed" >&2; exit 1; }
digest=$(sha256sum "$src/package-lock.json" | cut -c1-16)
root=${XDG_CACHE_HOME:-$HOME/.cache}/kestrova-mcp
dir=$root/npm-$digest
if [ -e "$dir/.installed" ]; then
  echo "$dir"
  exit 0
fi
mkdir -p "$root"
tmp=$(mktemp -d "$root/.npm-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cp "$src/package.json" "$src/package-lock.json" "$tmp/"
# The node package's preinstall fetches the platform's binary; the others
# run no install scripts.
if ! (cd "$tmp" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error >"$tmp/npm.log" 2>&1); then
  echo "interop_deps: npm ci failed:" >&2
  tail -n 20 "$tmp/npm.log" >&2
  exit 1
fi
"$tmp/node_modules/.bin/node" --version >/dev/null 2>&1 || {
  echo "interop_deps: the pinned Node 22 does not run here" >&2
  exit 1
}
touch "$tmp/.installed"
# Another run may have finished first; either copy is good.
mv -T "$tmp" "$dir" 2>/dev/null || true
trap - EXIT
rm -rf "$tmp"
[ -e "$dir/.installed" ] || { echo "interop_deps: could not place $dir" >&2; exit 1; }
echo "$dir"
