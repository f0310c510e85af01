#!/usr/bin/env bash
# The suites that signal real processes, run whole beside stand-ins for the user's own work
# that live OUTSIDE their namespaces, as the same user: a dev server, a test runner, a vitest,
# and a service manager with a desktop shell below it. Whatever the suites do, every stand-in
# must be alive at the end: the suites' kills reach only the processes they started.
#
#   standins_survive_test.sh STRAY_HELPER TEST_BINARY...
#
# Exits 0 when every stand-in lives, 1 when one was ended, 77 (skipped) when every suite
# skipped itself for want of a PID namespace.
set -uo pipefail
helper=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/vorlent-standins-XXXXXX")
declare -A started=()  # PID -> start time (field 22 of its stat) when it was seen

# start_time PID: field 22 of /proc/PID/stat, empty when gone. The command name in field 2 may
# hold spaces, so the count starts after its closing parenthesis.
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  read -r -a fields <<<"$stat"
  echo "${fields[19]:-}"
}
alive() {  # alive PID: the same process as started, and not a zombie
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [[ $(start_time "$1") == "${started[$1]}" ]] || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z && ${stat:0:1} != X ]]
}
cleanup() {
  # Only the stand-ins this script started, each checked by its start time first.
  local pid
  for pid in "${!started[@]}"; do
    alive "$pid" && kill -KILL "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

# standin ARGS...: starts one through the stray helper (which prints pid=, child= and
# subreaper= lines and closes its output once everything is in place) and records its PIDs.
standin() {
  local out line pid
  out=$("$helper" --cwd "$work" "$@" </dev/null 2>>"$work/helper.err") || {
    echo "cannot start a stand-in ($*): $(cat "$work/helper.err")"
    exit 1
  }
  while read -r line; do
    case $line in
      pid=* | child=* | subreaper=*)
        pid=${line#*=}
        started[$pid]=$(start_time "$pid")
        ;;
    esac
  done <<<"$out"
}

mkdir -p "$work/app/node_modules/.bin"
standin --orphan --listen 0 -- node "$work/app/node_modules/.bin/vite" --port 5173
standin --orphan -- python3 -m pytest tests
standin --orphan --child node "(vitest 1)" -- npx vitest
standin --subreaper -- /usr/bin/gnome-shell
((${#started[@]} >= 5)) || { echo "the stand-ins did not all start"; exit 1; }
for pid in "${!started[@]}"; do
  alive "$pid" || { echo "stand-in $pid did not start"; exit 1; }
done
echo "stand-ins outside the namespaces: ${!started[*]}"

# All at once, as ctest -j would run their tests, each binary whole in its own namespaces.
names=()
for binary in "$@"; do
  name=$(basename "$binary")
  names+=("$name")
  ("$binary" --gtest_brief=1 >"$work/$name.log" 2>&1; echo $? >"$work/$name.status") &
done
wait
ran=0
for name in "${names[@]}"; do
  status=$(cat "$work/$name.status")
  case $status in
    0) ran=1; echo "$name: passed" ;;
    77) echo "$name: skipped ($(grep -m1 SKIPPED "$work/$name.log"))" ;;
    *) ran=1; echo "$name: exited with $status (its own tests report why); last lines:"
       tail -n 15 "$work/$name.log" ;;
  esac
done

ended=()
for pid in "${!started[@]}"; do
  alive "$pid" || ended+=("$pid")
done
if ((${#ended[@]})); then
  echo "FAILED: the suites ended stand-ins outside their namespaces: ${ended[*]}"
  exit 1
fi
if ((ran == 0)); then
  echo "every suite skipped itself, so nothing was checked"
  exit 77
fi
echo "every stand-in is alive"
