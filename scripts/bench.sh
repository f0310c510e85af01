#!/usr/bin/env bash
# Builds Vorlent in release mode and runs its benchmarks: the scan benchmark (built-in /proc
# reader against ps/lsof and the floor, at N = 100, 1000 and 3000 stand-in processes) and the
# tray app's popover benchmark. Arguments go to the scan benchmark (Google Benchmark flags).
# Prints the figures only: the build's output goes to build/bench/build.log (shown when the
# build fails), and the offscreen platform's notes that it cannot raise or grab are dropped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
mkdir -p build/bench
log=build/bench/build.log
if ! { cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVORLENT_BUILD_TESTS=OFF &&
       cmake --build build/bench -j"$(nproc)"; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "bench.sh: the build failed; its output is in $log" >&2
  exit 1
fi
ulimit -n 65536 2>/dev/null || true
ulimit -u unlimited 2>/dev/null || true
build/bench/bench/vorlent-scan-bench "$@"

runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
quiet_qt() { grep -v -e '^This plugin does not support ' >&2 || true; }
for extra in build/bench/bench/app/vorlent-*-bench; do
  [[ -x "$extra" ]] || continue
  QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} XDG_RUNTIME_DIR=$runtime "$extra" 2> >(quiet_qt)
done
