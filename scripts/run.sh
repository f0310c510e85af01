#!/usr/bin/env bash
# Builds Vorlent and starts it: the tray app on a desktop session, `vorlent list` elsewhere.
# Arguments are passed to the program that starts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh --build-only
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLENT_BUILD_TESTS=OFF \
      -DVORLENT_BUILD_BENCH=OFF >/dev/null
cmake --build build/run -j"$(nproc)"
if [[ -x build/run/app/vorlent-tray && ( -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ) ]]; then
  exec build/run/app/vorlent-tray "$@"
fi
echo "No desktop session here; showing what the tray app would show:" >&2
exec build/run/cli/vorlent list "$@"
