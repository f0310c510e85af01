#!/usr/bin/env bash
# Installs the pinned vite and vitest that the end-to-end tests run for real, into a cache
# folder outside the source tree. Runs npm only when that folder lacks these versions, so
# later runs need no network. Prints the folder; the tests find it through
# VORLENT_NODE_TOOLS (export it, e.g. VORLENT_NODE_TOOLS=$(scripts/install-node-tools.sh)).
set -euo pipefail

vite_version=5.4.11
vitest_version=2.1.8
dir=${VORLENT_NODE_TOOLS:-${XDG_CACHE_HOME:-$HOME/.cache}/vorlent-test-node}
stamp="vite@$vite_version vitest@$vitest_version"

if [[ -x $dir/node_modules/.bin/vite && -x $dir/node_modules/.bin/vitest &&
      -f $dir/installed && $(<"$dir/installed") == "$stamp" ]]; then
    echo "$dir"
    exit 0
fi

for tool in node npm; do
    command -v "$tool" >/dev/null || { echo "install-node-tools: $tool is not installed" >&2; exit 1; }
done
mkdir -p "$dir"
rm -f "$dir/installed"
# A private package.json keeps npm from walking up into some other project.
[[ -f $dir/package.json ]] || echo '{"name": "vorlent-test-node", "private": true}' >"$dir/package.json"
npm install --prefix "$dir" --no-audit --no-fund --no-save --loglevel=error \
    "vite@$vite_version" "vitest@$vitest_version" >&2
echo "$stamp" >"$dir/installed"
echo "$dir"
