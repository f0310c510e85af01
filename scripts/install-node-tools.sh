#!/usr/bin/env bash
# Installs the pinned Node tools that the end-to-end tests run for real (and that
# scripts/record-corpus.sh records), into a cache
# folder outside the source tree. Runs npm only when that folder lacks these versions, so
# later runs need no network. Prints the folder; the tests find it through
# VORLENT_NODE_TOOLS (export it, e.g. VORLENT_NODE_TOOLS=$(scripts/install-node-tools.sh)).
#   VORLENT_NPM_DEADLINE            seconds npm may take in all (default 180)
#   VORLENT_NODE_TOOLS_REASON_FILE  where to write, in one line, why the install failed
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
# npm retries a registry it cannot reach for minutes on end in silence; one retry with short
# waits, and a deadline for the whole install, say soon enough that it will not work.
deadline=${VORLENT_NPM_DEADLINE:-180}
echo "install-node-tools: fetching ${tools[*]} from the npm registry into $dir (about 40 MB," \
     "once per user), for the end-to-end tests that run real dev servers, watchers, test runners" \
     "and an MCP server; giving npm ${deadline}s" >&2
mkdir -p "$dir"
rm -f "$dir/installed"
# A private package.json keeps npm from walking up into some other project.
[[ -f $dir/package.json ]] || echo '{"name": "vorlent-test-node", "private": true}' >"$dir/package.json"
log=$dir/npm-install.log
status=0
timeout --kill-after=10 "$deadline" npm install --prefix "$dir" --no-audit --no-fund --no-save \
    --loglevel=error --fetch-retries=1 --fetch-retry-mintimeout=2000 \
    --fetch-retry-maxtimeout=10000 --fetch-timeout=30000 \
    "${tools[@]}" >"$log" 2>&1 || status=$?
if ((status != 0)); then
    if ((status == 124 || status == 137)); then
        reason="npm did not finish within ${deadline}s"
    else
        # npm's own error code and the message that goes with it say why.
        reason=$(grep -m2 -E "^npm (ERR!|error) (code |FetchError|network |404 Not Found|.*reason: )" "$log" |
                 sed -E 's/^npm (ERR!|error) //' | tr '\n' ' ' || true)
        reason="npm install failed (status $status): ${reason:-$(tail -n 3 "$log" | tr '\n' ' ')}"
    fi
    echo "install-node-tools: $reason (npm's output: $log)" >&2
    # For a caller that goes on without the tools and says why.
    [[ -z ${VORLENT_NODE_TOOLS_REASON_FILE:-} ]] || echo "$reason" >"$VORLENT_NODE_TOOLS_REASON_FILE"
    exit 1
fi
echo "$stamp" >"$dir/installed"
echo "$dir"
