#!/usr/bin/env bash
# Builds Vorlent and starts it: the tray app on a desktop session, `vorlent list` elsewhere.
# Arguments are passed to the program that starts. One line per stage; what the package
# install, cmake and the compiler print goes to build/run.log, shown in full when a stage fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mkdir -p build
log=$root/build/run.log
: >"$log"
echo "details: $log"

# stage TEXT COMMAND...: one line, the command's output to the log, all of it on failure.
stage() {
  local text=$1 start=$SECONDS status=0
  shift
  printf '%s ... ' "$text"
  printf '\n== %s: %s\n' "$text" "$*" >>"$log"
  "$@" >>"$log" 2>&1 || status=$?
  if ((status != 0)); then
    echo "failed (status $status); the output of this stage:"
    sed -n "/^== $text: /,\$p" "$log" | tail -n +2
    echo "(all of it is in $log)"
    exit "$status"
  fi
  echo "done ($((SECONDS - start)) s)"
}

stage "Debian packages" bash scripts/install-deps.sh --build-only
stage "configure" cmake -S . -B build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORLENT_BUILD_TESTS=OFF -DVORLENT_BUILD_BENCH=OFF
stage "build" cmake --build build/run -j"$(nproc)"
if [[ -x build/run/app/vorlent-tray && ( -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ) ]]; then
  exec build/run/app/vorlent-tray "$@"
fi
echo "No desktop session here; showing what the tray app would show:" >&2
exec build/run/cli/vorlent list "$@"
