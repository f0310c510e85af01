#!/usr/bin/env bash
# Installs the pinned Node tools that the end-to-end tests run for real (and that
# scripts/record-corpus.sh records), into a cache
# folder outside the source tree. Runs npm only when that folder lacks these versions, so
# later runs need no network. Prints the folder; the tests find it through
# VORLENT_NODE_TOOLS (export it, e.g. VORLENT_NODE_TOOLS=$(scripts/install-node-tools.sh)).
set -euo pipefail

tools=(vite@5.4.11 vitest@2.1.8 nodemon@3.1.9 http-server@14.1.1 mocha@10.8.2 pnpm@9.15.0
       @modelcontextprotocol/server-filesystem@2025.8.21)
dir=${VORLENT_NODE_TOOLS:-${XDG_CACHE_HOME:-$HOME/.cache}/vorlent-test-node}
stamp="${tools[*]}"

if [[ -x $dir/node_modules/.bin/vite && -x $dir/node_modules/.bin/nodemon &&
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
    "${tools[@]}" >&2
echo "$stamp" >"$dir/installed"
echo "$dir"
