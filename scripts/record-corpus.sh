#!/usr/bin/env bash
# Records the process trees of real tools into tests/corpus/ with scripts/capture-tree.py.
#
#   scripts/record-corpus.sh [NAME...]      (as root: each tool runs in a PID namespace)
#
# Each tool starts detached in a PID namespace of its own, in a scratch project folder, on a
# port the system picks; after it settles its tree is recorded and the namespace ends with
# everything in it. Node tools come from VORLENT_NODE_TOOLS (scripts/install-node-tools.sh);
# the others from Debian (python3-django, python3-flask, gunicorn, python3-pytest,
# jupyter-notebook, ruby-rails, chromium). The fixtures written by hand (docker, electron-dev,
# llama-server, ollama) say so in their first line and have no entry here.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
corpus=$here/tests/corpus
capture=$here/scripts/capture-tree.py
node_tools=${VORLENT_NODE_TOOLS:-$("$here/scripts/install-node-tools.sh")}
bin=$node_tools/node_modules/.bin
# Tools only the corpus records, pinned, in a cache folder of their own.
corpus_tools=(jest@29.7.0 webpack@5.97.1 webpack-cli@5.1.4 webpack-dev-server@5.2.0 tsx@4.19.2
              typescript@5.7.2 yarn@1.22.22 next@14.2.18 react@18.3.1 react-dom@18.3.1
              astro@4.16.18 @playwright/test@1.49.1 @playwright/mcp@0.0.29 bun@1.1.38
              nuxt@3.14.1592 nuxi@3.14.1592 nx@20.2.2 parcel@2.16.4 storybook@8.4.7
              @storybook/html-vite@8.4.7 @storybook/html@8.4.7 turbo@2.3.3)
extra=${VORLENT_CORPUS_TOOLS:-${XDG_CACHE_HOME:-$HOME/.cache}/vorlent-corpus-node}
if [[ ! -x $extra/node_modules/.bin/webpack-dev-server ]]; then
    mkdir -p "$extra"
    [[ -f $extra/package.json ]] || echo '{"name": "vorlent-corpus", "private": true}' >"$extra/package.json"
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$extra" --no-audit --no-fund --no-save --loglevel=error "${corpus_tools[@]}" >&2
fi
xbin=$extra/node_modules/.bin
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# record NAME SECONDS DESCRIPTION COMMAND...: COMMAND runs detached in $scratch/NAME.
record() {
    local name=$1 settle=$2 description=$3
    shift 3
    local project=$scratch/$name
    mkdir -p "$project"
    # Tools that read port 0 as "the default" (Vite, http-server) get one the system just
    # handed out instead.
    PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    export PORT
    prepare "$name" "$project"
    /usr/bin/unshare --pid --fork --mount-proc /bin/bash -c '
        cd "$1"; capture=$2; out=$3; description=$4; settle=$5; shift 5
        /usr/bin/setsid "$@" </dev/null >"$out.log" 2>&1 &
        sleep "$settle"
        /usr/bin/python3 "$capture" 1 "$out" "$description"
    ' record "$project" "$capture" "$corpus/$name.tree" "$description" "$settle" "$@"
    rm -f "$corpus/$name.tree.log"
    echo "recorded $name" >&2
}

prepare() {
    local name=$1 project=$2
    cd "$project"
    # "sync" is a script no kind names: two sleeps under sh.
    echo '{"name": "corpus", "private": true, "scripts": {"dev": "vite --host 127.0.0.1 --strictPort --port $PORT", "sync": "sleep 600 & sleep 600 & wait"}}' \
        >package.json
    # Frameworks find their libraries from the project: those projects get the corpus's tools.
    case $name in
        next-dev | astro-dev | playwright-* | nuxt-dev | parcel-serve | storybook-dev | \
            bun-serve | nx-serve | turbo-dev)
            ln -s "$extra/node_modules" node_modules ;;
        *) ln -s "$node_tools/node_modules" node_modules ;;
    esac
    mkdir -p pages src/pages pw
    echo 'export default function Home() { return "hi" }' >pages/index.js
    echo '<h1>hi</h1>' >src/pages/index.astro
    cat >pw/wait.spec.mjs <<'EOF'
import { test } from "@playwright/test";
test("waits", async () => { test.setTimeout(0); await new Promise((r) => setTimeout(r, 600000)); });
EOF
    cat >server.js <<'EOF'
require("http").createServer((q, s) => s.end("ok")).listen(0, "127.0.0.1");
EOF
    cat >wait.test.mjs <<'EOF'
import { test } from "vitest";
test("waits", () => new Promise((r) => setTimeout(r, 600000)), 0);
EOF
    mkfifo stdin.fifo
    mkdir -p test
    cat >test/wait.spec.js <<'EOF'
it("waits", function () { this.timeout(0); return new Promise((r) => setTimeout(r, 600000)); });
EOF
    cat >test_wait.py <<'EOF'
import time
def test_a(): time.sleep(600)
def test_b(): time.sleep(600)
EOF
    mkdir -p src
    echo 'console.log("app")' >src/index.js
    cat >server.ts <<'EOF'
import { createServer } from "http";
createServer((q, s) => s.end("ok")).listen(0, "127.0.0.1");
EOF
    cat >jest-a.test.js <<'EOF'
test("waits", () => new Promise((r) => setTimeout(r, 600000)), 700000);
EOF
    cp jest-a.test.js jest-b.test.js
    cat >asgi.py <<'EOF'
async def app(scope, receive, send):
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"ok"})
EOF
    cat >main.go <<'EOF'
package main

import "time"

func main() { time.Sleep(10 * time.Minute) }
EOF
    cat >go.mod <<'EOF'
module corpus

go 1.19
EOF
    if [[ $name == cargo-run ]]; then
        mkdir -p crate/src
        printf '[package]\nname = "api"\nversion = "0.1.0"\nedition = "2021"\n' >crate/Cargo.toml
        echo 'fn main() { std::thread::sleep(std::time::Duration::from_secs(600)); }' >crate/src/main.rs
    fi
    cat >hello.py <<'EOF'
from flask import Flask
app = Flask(__name__)
EOF
    cat >app.py <<'EOF'
def app(environ, start_response):
    start_response("200 OK", [])
    return [b"ok"]
EOF
    # A loop no kind names, which a user's custom rule finds.
    printf '#!/bin/sh\nwhile :; do sleep 600; done\n' >sync-loop.sh
    chmod +x sync-loop.sh
    cat >bun-server.js <<'EOF'
Bun.serve({ hostname: "127.0.0.1", port: Number(process.env.PORT), fetch: () => new Response("ok") });
EOF
    echo '<!doctype html><html><body><script type="module" src="src/index.js"></script></body></html>' \
        >index.html
    mkdir -p .storybook stories
    echo 'export default { stories: ["../stories/*.stories.js"], framework: "@storybook/html-vite" };' \
        >.storybook/main.js
    echo 'export default { title: "One" }; export const Plain = () => "<p>hi</p>";' \
        >stories/one.stories.js
    if [[ $name == nx-serve ]]; then
        echo '{}' >nx.json
        echo '{"name": "app", "targets": {"serve": {"executor": "nx:run-commands", "options": {"command": "sleep 600"}}}}' \
            >project.json
    fi
    if [[ $name == turbo-dev ]]; then
        echo '{"name": "corpus", "private": true, "packageManager": "npm@9.2.0", "workspaces": ["apps/*"]}' \
            >package.json
        echo '{"tasks": {"dev": {"cache": false, "persistent": true}}}' >turbo.json
        mkdir -p apps/web
        echo '{"name": "web", "private": true, "scripts": {"dev": "sleep 600"}}' >apps/web/package.json
    fi
    if [[ $name == rails-server ]]; then
        /usr/bin/rails new corpus-rails --minimal --skip-bundle --skip-git >/dev/null
    fi
    if [[ $name == django-runserver ]]; then
        /usr/bin/python3 -m django startproject corpussite . >/dev/null
    fi
    cd - >/dev/null
}

want() {
    [[ ${#only[@]} -eq 0 ]] && return 0
    local n
    for n in "${only[@]}"; do [[ $n == "$1" ]] && return 0; done
    return 1
}
only=("$@")

want nodemon && record nodemon 4 "nodemon watching a Node server (nodemon 3.1.9)" \
    "$bin/nodemon" server.js
want http-server && record http-server 3 "http-server run directly (14.1.1); it retitles itself" \
    /bin/sh -c 'exec "$0" -a 127.0.0.1 -p "$PORT"' "$bin/http-server"
want mocha-watch && record mocha-watch 4 "mocha --watch (10.8.2)" "$bin/mocha" --watch
want pnpm-run-dev && record pnpm-run-dev 6 "pnpm run dev starting Vite through sh (pnpm 9.15.0)" \
    "$bin/pnpm" run dev
want npm-run-dev && record npm-run-dev 6 "npm run dev starting Vite through sh" /usr/bin/npm run dev
want npx-vitest && record npx-vitest 8 "npx vitest in watch mode with a waiting test" \
    /usr/bin/npx vitest --pool forks wait.test.mjs
# An MCP server speaks on stdin, which a FIFO opened for both reading and writing keeps open.
want npx-mcp-filesystem && record npx-mcp-filesystem 6 \
    "npx -y @modelcontextprotocol/server-filesystem (2025.8.21) as an editor starts it" \
    /bin/sh -c 'exec "$@" <>stdin.fifo' sh /usr/bin/npx -y @modelcontextprotocol/server-filesystem .
want django-runserver && record django-runserver 5 \
    "Django runserver with its autoreloader (Debian python3-django)" \
    /usr/bin/python3 manage.py runserver 127.0.0.1:0
want flask-run && record flask-run 4 "flask run (Debian python3-flask)" \
    /usr/bin/flask --app hello run --port 0
want gunicorn && record gunicorn 4 "gunicorn master and two workers (Debian gunicorn)" \
    /usr/bin/gunicorn -w 2 -b 127.0.0.1:0 app:app
want python-http-server && record python-http-server 3 "python3 -m http.server on a free port" \
    /usr/bin/python3 -m http.server 0 --bind 127.0.0.1
want pytest-xdist && record pytest-xdist 6 "Debian's pytest-3 with two xdist workers" \
    /usr/bin/pytest-3 -n 2 -p no:cacheprovider test_wait.py
want sh-chain && record sh-chain 3 "sh -c running sh -c running a Python server" \
    /bin/sh -c "/bin/sh -c '/usr/bin/python3 -m http.server 0 --bind 127.0.0.1'; true"
want tmux-host && record tmux-host 4 "a detached tmux session running pytest" \
    /usr/bin/tmux -L corpus -f /dev/null new-session -d -s t "/usr/bin/pytest-3 -p no:cacheprovider test_wait.py"
want jest-workers && record jest-workers 8 "jest --watchAll with two test files in two workers (29.7.0)" \
    "$xbin/jest" --watchAll --maxWorkers=2 --testMatch '**/jest-*.test.js'
want webpack-serve && record webpack-serve 10 "webpack serve (webpack 5.97.1, webpack-dev-server 5.2.0)" \
    /bin/sh -c 'exec "$0" serve --mode development --entry ./src/index.js --host 127.0.0.1 --port "$PORT"' "$xbin/webpack"
want webpack-watch && record webpack-watch 8 "webpack --watch (5.97.1)" \
    "$xbin/webpack" --watch --mode development --entry ./src/index.js
want tsx-watch && record tsx-watch 5 "tsx watch running a TypeScript server (4.19.2)" \
    "$xbin/tsx" watch server.ts
want tsc-watch && record tsc-watch 8 "tsc --watch (5.7.2)" "$xbin/tsc" --watch --outDir out server.ts
# esbuild stops serving when its stdin closes.
want esbuild-serve && record esbuild-serve 3 "esbuild --serve (Vite's esbuild)" \
    /bin/sh -c 'exec "$0" src/index.js --bundle --outdir=www --serve=127.0.0.1:"$PORT" <>stdin.fifo' \
    "$node_tools/node_modules/@esbuild/linux-x64/bin/esbuild"
want vite-node-watch && record vite-node-watch 6 "vite-node --watch (vitest's)" \
    "$bin/vite-node" --watch server.ts
want uvicorn-reload && record uvicorn-reload 5 "uvicorn --reload (Debian python3-uvicorn)" \
    /bin/sh -c 'exec /usr/bin/python3 -m uvicorn asgi:app --host 127.0.0.1 --port "$PORT" --reload'
want go-run && record go-run 25 "go run of a program that sleeps (Debian golang-go)" /usr/bin/go run main.go
want cargo-run && record cargo-run 40 "cargo run of a program that sleeps" \
    /usr/bin/cargo run --offline --quiet --manifest-path crate/Cargo.toml
want yarn-run-dev && record yarn-run-dev 6 "yarn run dev starting Vite through sh (yarn 1.22.22)" \
    "$xbin/yarn" run dev
want next-dev && record next-dev 15 "next dev (14.2.18)" \
    /bin/sh -c 'exec "$0" dev -H 127.0.0.1 -p "$PORT"' "$xbin/next"
want astro-dev && record astro-dev 10 "astro dev (4.16.18)" \
    /bin/sh -c 'exec "$0" dev --host 127.0.0.1 --port "$PORT"' "$xbin/astro"
want playwright-test && record playwright-test 10 "playwright test with one waiting test (1.49.1)" \
    "$xbin/playwright" test pw/
want playwright-mcp && record playwright-mcp 6 "npx @playwright/mcp (0.0.29) as an editor starts it" \
    /bin/sh -c 'exec "$@" <>stdin.fifo' sh /usr/bin/npx @playwright/mcp
want bun-serve && record bun-serve 4 "bun running a Bun.serve server (bun 1.1.38 from npm)" \
    "$xbin/bun" bun-server.js
want custom-sync-loop && record custom-sync-loop 3 \
    "a shell script that loops, which no kind names (a user's custom rule finds it)" \
    /bin/sh ./sync-loop.sh
want jupyter-notebook && record jupyter-notebook 8 \
    "jupyter notebook with no browser (Debian jupyter-notebook 6.4.12)" \
    /bin/sh -c 'exec /usr/bin/jupyter-notebook --no-browser --allow-root --ip 127.0.0.1 --port "$PORT"'
want npm-run-script && record npm-run-script 4 \
    "npm run of a script that is no known tool (two sleeps under sh)" /usr/bin/npm run sync
want pnpm-run-script && record pnpm-run-script 5 \
    "pnpm run of a script that is no known tool (pnpm 9.15.0; two sleeps under sh)" \
    "$bin/pnpm" run sync
want yarn-run-script && record yarn-run-script 5 \
    "yarn run of a script that is no known tool (yarn 1.22.22; two sleeps under sh)" \
    "$xbin/yarn" run sync
want nuxt-dev && record nuxt-dev 20 "nuxi dev (nuxt 3.14.1592) of one page" \
    /bin/sh -c 'exec "$0" dev --host 127.0.0.1 --port "$PORT"' "$xbin/nuxi"
want nx-serve && record nx-serve 15 "nx serve of a run-commands target that sleeps (nx 20.2.2, no daemon)" \
    /usr/bin/env NX_DAEMON=false NX_NO_CLOUD=true "$xbin/nx" serve app
want parcel-serve && record parcel-serve 15 "parcel serve of one page (2.16.4)" \
    /bin/sh -c 'exec "$0" serve index.html --host 127.0.0.1 --port "$PORT" --no-cache' "$xbin/parcel"
want storybook-dev && record storybook-dev 20 "storybook dev (8.4.7, html-vite) on one story" \
    /bin/sh -c 'exec "$0" dev --ci --no-open --host 127.0.0.1 -p "$PORT"' "$xbin/storybook"
want turbo-dev && record turbo-dev 10 "turbo run dev of one workspace whose dev script sleeps (turbo 2.3.3)" \
    "$xbin/turbo" run dev --ui=stream
want rails-server && record rails-server 10 \
    "bin/rails server of a new app (Debian ruby-rails 6.1.7, puma 5.6.5)" \
    /bin/sh -c 'cd corpus-rails && exec bin/rails server -b 127.0.0.1 -p "$PORT"'
# The MCP client's side on the FIFO: the handshake and one browser_navigate, after which the
# browser runs; the FIFO stays open for reading and writing so the server keeps its stdin.
want playwright-mcp-chromium && record playwright-mcp-chromium 15 \
    "npx @playwright/mcp (0.0.29) driving Debian chromium headless (as root, so --no-sandbox) after one browser_navigate" \
    /bin/sh -c '
        { printf "%s\n" \
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{},\"clientInfo\":{\"name\":\"corpus\",\"version\":\"1\"}}}" \
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}" \
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"browser_navigate\",\"arguments\":{\"url\":\"about:blank\"}}}"
          sleep 600; } >stdin.fifo &
        exec "$@" <>stdin.fifo' sh /usr/bin/npx @playwright/mcp --headless --no-sandbox \
    --executable-path /usr/lib/chromium/chromium
