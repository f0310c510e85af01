#!/usr/bin/env bash
# Builds Vorlent and runs every suite: the regular build, the same suites under
# AddressSanitizer and UndefinedBehaviorSanitizer, a short libFuzzer run of every fuzz target
# (two at a time), and the Debian package check, which changes nothing on the system. Exits
# non-zero on the first failure. The tests that signal processes run in PID namespaces of
# their own, so the only processes this ends are those its tests started, for root and for
# any other user.
#
#   scripts/test.sh               everything
#   scripts/test.sh --tests-only  only the regular suite, on the build/release tree as it is
#                                 (built before, e.g. by another user: nothing is built or
#                                 written there except its Testing folder)
#
#   VORLENT_FUZZ_SECONDS   seconds per fuzz target (default 14)
#   VORLENT_SKIP_PACKAGE=1 skip building and checking the .deb
#   VORLENT_NPM_DEADLINE   seconds npm may take to fetch the node tools (default 180)
#   CI=true                fail at once when the node tools cannot be fetched
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
tests_only=0
case ${1:-} in
  "") ;;
  --tests-only) tests_only=1 ;;
  *) echo "usage: scripts/test.sh [--tests-only]" >&2; exit 2 ;;
esac
ci=0
[[ -n ${CI:-} && ${CI} != 0 && ${CI} != false ]] && ci=1

jobs=$(nproc)
fuzz_seconds=${VORLENT_FUZZ_SECONDS:-14}
step() { printf '\n== %s (at %ss) ==\n' "$*" "$SECONDS"; }

# Every process this run starts inherits this token, and every file it leaves in /tmp is newer
# than the stamp: at the end, what is still running or lying about is reported.
VORLENT_TEST_RUN=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
export VORLENT_TEST_RUN
run_stamp=$(mktemp "${TMPDIR:-/tmp}/vorlent-test-run.XXXXXX")
skipped_list=$(mktemp "${TMPDIR:-/tmp}/vorlent-test-skipped.XXXXXX")
leftover_processes() {
  local dir pid
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [[ $pid == "$$" ]] && continue
    grep -qzx "VORLENT_TEST_RUN=$VORLENT_TEST_RUN" "$dir/environ" 2>/dev/null || continue
    echo "  $pid: $(tr '\0' ' ' <"$dir/cmdline" 2>/dev/null | cut -c1-150)"
  done
}
leftover_files() {
  local tmp=${TMPDIR:-/tmp}
  find -H "$tmp" /tmp /tmp/tmux-"$(id -u)" -maxdepth 2 -user "$(id -u)" -newer "$run_stamp" \
       \( -name 'vorlent-*' -o -name 'pytest-of-*' -o -name 'runtime-*' -o -name ssr \) \
       ! -path "$run_stamp" ! -path "$skipped_list" 2>/dev/null | sort -u | sed 's/^/  /'
}
finish() {
  local status=$?
  set +e
  if [[ -s $skipped_list ]]; then
    echo
    echo "== skipped tests, with their reasons =="
    cat "$skipped_list"
  fi
  # Processes of this run that are still running: give them a moment to go, then name them.
  local left
  left=$(leftover_processes)
  [[ -z $left ]] || { sleep 3; left=$(leftover_processes); }
  if [[ -n $left ]]; then
    echo
    echo "== still running after the run (started by it) =="
    echo "$left"
  fi
  left=$(leftover_files)
  if [[ -n $left ]]; then
    echo
    echo "== left in the temporary folder by the run =="
    echo "$left"
  fi
  rm -f "$run_stamp" "$skipped_list"
  exit "$status"
}
trap finish EXIT

# suite DIR [ctest arguments...]: one ctest run, whose skipped tests go to the summary.
suite() {
  local dir=$1 status=0
  shift
  local junit=$root/$dir/Testing/results.xml
  mkdir -p "$dir/Testing"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --output-junit "$junit" "$@" || status=$?
  if [[ -f $junit ]]; then
    /usr/bin/python3 tests/support/skipped_tests.py "$junit" | sed "s|^  skipped |  $dir: |" \
      >>"$skipped_list" || true
  fi
  return "$status"
}

bash scripts/install-deps.sh
# vite and vitest from npm, which the end-to-end tests run for real, kept in a cache folder of
# their own; without them those tests are skipped, and in CI the run stops here.
node_reason=$(mktemp "${TMPDIR:-/tmp}/vorlent-test-npm.XXXXXX")
if tools=$(VORLENT_NODE_TOOLS_REASON_FILE=$node_reason bash scripts/install-node-tools.sh); then
  export VORLENT_NODE_TOOLS=$tools
else
  why=$(cat "$node_reason")
  why=${why:-scripts/install-node-tools.sh failed}
  rm -f "$node_reason"
  if ((ci)); then
    echo "the node tools are needed in CI (CI=$CI): $why" >&2
    exit 1
  fi
  echo "going on without vite and vitest: the tests that run them are skipped ($why)" >&2
  export VORLENT_NODE_TOOLS_MISSING=$why
fi
rm -f "$node_reason"

if ((tests_only)); then
  [[ -f build/release/CTestTestfile.cmake ]] || { echo "build/release is not built" >&2; exit 1; }
  step "tests (build/release, as $(id -un))"
  suite build/release --timeout 600
  step "tests passed"
  exit 0
fi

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
suite build/release --timeout 600

step "build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DVORLENT_SANITIZE=address,undefined \
      -DVORLENT_BUILD_TESTS=ON -DVORLENT_BUILD_APP=ON -DVORLENT_BUILD_BENCH=OFF >/dev/null
build build/sanitize
step "tests under sanitizers"
# Qt's own libraries are not built with the sanitizers; leaks inside them are not ours.
# The stand-in check runs every signalling binary whole once more; the regular stage has shown
# that they stay in their namespaces, which the sanitizers do not change.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$root/tests/lsan.supp \
  suite build/sanitize --timeout 900 -E '^safety\.'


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
