#!/usr/bin/env bash
# Builds Vorlent and runs every suite: the regular build, the same suites under
# AddressSanitizer and UndefinedBehaviorSanitizer, a short libFuzzer run of every fuzz target
# (two at a time), and the Debian package check, which changes nothing on the system. Exits
# non-zero on the first failure. The tests that end what a scan finds run in PID namespaces of
# their own, so the only processes this ends are those its tests started.
#
#   VORLENT_FUZZ_SECONDS   seconds per fuzz target (default 20)
#   VORLENT_SKIP_PACKAGE=1 skip building and checking the .deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
# Tools from npm that the end-to-end tests run, kept in a cache folder of their own.
if [[ -f scripts/install-node-tools.sh ]]; then bash scripts/install-node-tools.sh; fi

jobs=$(nproc)
fuzz_seconds=${VORLENT_FUZZ_SECONDS:-20}
step() { printf '\n== %s (at %ss) ==\n' "$*" "$SECONDS"; }
# build DIR [cmake --build arguments...]: the compiler's output goes to DIR.log, and is shown
# only when the build fails.
build() {
  local dir=$1
  shift
  if ! cmake --build "$dir" -j"$jobs" "$@" >"$dir.log" 2>&1; then
    grep -E -A5 "error|Error" "$dir.log" | head -n 80 || true
    echo "the build of $dir failed; its output is in $dir.log"
    return 1
  fi
}

step "build (RelWithDebInfo)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLENT_BUILD_TESTS=ON \
      -DVORLENT_BUILD_APP=ON -DVORLENT_BUILD_BENCH=ON >/dev/null
build build/release
step "tests"
ctest --test-dir build/release --output-on-failure -j"$jobs" --timeout 600

step "build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DVORLENT_SANITIZE=address,undefined \
      -DVORLENT_BUILD_TESTS=ON -DVORLENT_BUILD_APP=ON -DVORLENT_BUILD_BENCH=OFF >/dev/null
build build/sanitize
step "tests under sanitizers"
# Qt's own libraries are not built with the sanitizers; leaks inside them are not ours.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$root/tests/lsan.supp \
  ctest --test-dir build/sanitize --output-on-failure -j"$jobs" --timeout 900

step "fuzz (libFuzzer, ${fuzz_seconds}s per target, two at a time)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVORLENT_BUILD_FUZZ=ON -DVORLENT_BUILD_TESTS=OFF -DVORLENT_BUILD_APP=OFF \
      -DVORLENT_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
      >/dev/null
build build/fuzz --target vorlent-fuzzers
fuzz() {  # fuzz NAME: one target's run, its output in build/fuzz/NAME.log, its status beside
  local name=$1 status=0
  mkdir -p "build/fuzz/corpus/$name"
  "build/fuzz/fuzz/$name" -max_total_time="$fuzz_seconds" "build/fuzz/corpus/$name" \
    >"build/fuzz/$name.log" 2>&1 || status=$?
  echo "$status" >"build/fuzz/$name.status"
}
fuzzers=()
for f in build/fuzz/fuzz/fuzz-*; do
  [[ -f $f && -x $f ]] && fuzzers+=("$(basename "$f")")
done
((${#fuzzers[@]})) || { echo "no fuzz target was built"; exit 1; }
running=0
for name in "${fuzzers[@]}"; do
  rm -f "build/fuzz/$name.status"
  fuzz "$name" &
  if ((++running >= 2)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
fuzz_failed=0
for name in "${fuzzers[@]}"; do
  log=build/fuzz/$name.log
  if [[ $(cat "build/fuzz/$name.status" 2>/dev/null) == 0 ]]; then
    echo "-- $name: $(grep -Eo '#[0-9]+' "$log" | tail -n 1 | tr -d '#') runs, no failure"
  else
    echo "-- $name FAILED:"; tail -n 60 "$log"; fuzz_failed=1
  fi
done
((fuzz_failed == 0)) || exit 1

if [[ "${VORLENT_SKIP_PACKAGE:-0}" != 1 && -f scripts/test-package.sh ]]; then
  step "package"
  bash scripts/test-package.sh build/release
fi
step "all suites passed"
