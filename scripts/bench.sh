#!/usr/bin/env bash
# Builds Vorlent in release mode and runs its benchmarks: the scan benchmark (built-in /proc
# reader against ps/lsof and the floor, at N = 100, 1000 and 3000 stand-in processes) and the
# tray app's popover benchmark. Arguments go to the scan benchmark (Google Benchmark flags).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVORLENT_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j"$(nproc)"
ulimit -n 65536 2>/dev/null || true
ulimit -u unlimited 2>/dev/null || true
build/bench/bench/vorlent-scan-bench "$@"
for extra in build/bench/bench/app/vorlent-*-bench; do
  [[ -x "$extra" ]] && QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$extra"
done
