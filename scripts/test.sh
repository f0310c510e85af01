#!/usr/bin/env bash
# Builds Vorlent and runs every suite: the regular build, the same suites under
# AddressSanitizer and UndefinedBehaviorSanitizer, a short libFuzzer run of every fuzz target,
# and the Debian package check. Exits non-zero on the first failure.
#
#   VORLENT_FUZZ_SECONDS   seconds per fuzz target (default 20)
#   VORLENT_SKIP_PACKAGE=1 skip building and installing the .deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${VORLENT_FUZZ_SECONDS:-20}
step() { printf '\n== %s (at %ss) ==\n' "$*" "$SECONDS"; }

step "build (RelWithDebInfo)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLENT_BUILD_TESTS=ON \
      -DVORLENT_BUILD_APP=ON -DVORLENT_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j"$jobs"
step "tests"
ctest --test-dir build/release --output-on-failure -j"$jobs" --timeout 600

step "build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DVORLENT_SANITIZE=address,undefined \
      -DVORLENT_BUILD_TESTS=ON -DVORLENT_BUILD_APP=ON -DVORLENT_BUILD_BENCH=OFF >/dev/null
cmake --build build/sanitize -j"$jobs"
step "tests under sanitizers"
# Qt's own libraries are not built with the sanitizers; leaks inside them are not ours.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$root/tests/lsan.supp \
  ctest --test-dir build/sanitize --output-on-failure -j"$jobs" --timeout 900

step "fuzz (libFuzzer, ${fuzz_seconds}s per target)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVORLENT_BUILD_FUZZ=ON -DVORLENT_BUILD_TESTS=OFF -DVORLENT_BUILD_APP=OFF \
      -DVORLENT_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
      >/dev/null
cmake --build build/fuzz -j"$jobs"
fuzzers=(build/fuzz/fuzz/fuzz-*)
for f in "${fuzzers[@]}"; do
  [[ -x "$f" ]] || continue
  name=$(basename "$f")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  log=build/fuzz/$name.log
  if "$f" -max_total_time="$fuzz_seconds" "$corpus" >"$log" 2>&1; then
    echo "-- $name: $(grep -Eo '#[0-9]+' "$log" | tail -n 1 | tr -d '#') runs, no failure"
  else
    echo "-- $name FAILED:"; tail -n 60 "$log"; exit 1
  fi
done

if [[ "${VORLENT_SKIP_PACKAGE:-0}" != 1 && -f scripts/test-package.sh ]]; then
  step "package"
  bash scripts/test-package.sh build/release
fi
step "all suites passed"
