#!/usr/bin/env bash
# What the programs answer before they scan or show anything: --version is the project's
# version, each command's --help exits 0, and vorlent-tray answers --help and --version without
# a display, and without one at all ends with a message, not a signal.
#   programs_test.sh <version> <vorlent> [<vorlent-tray>]
set -uo pipefail
version=${1:?usage: programs_test.sh <version> <vorlent> [<vorlent-tray>]}
vorlent=${2:?usage: programs_test.sh <version> <vorlent> [<vorlent-tray>]}
tray=${3:-}
failures=0
# check NAME EXPECTED-STATUS EXPECTED-STDOUT-PREFIX EXPECTED-STDERR-PART COMMAND...
check() {
  local name=$1 status=$2 out=$3 err=$4
  shift 4
  local got_out got_err got_status
  got_out=$("$@" 2>/tmp/programs_test.$$) && got_status=0 || got_status=$?
  got_err=$(cat /tmp/programs_test.$$)
  rm -f /tmp/programs_test.$$
  if [[ $got_status == "$status" && $got_out == "$out"* && $got_err == *"$err"* ]]; then
    echo "ok: $name"
  else
    echo "FAIL: $name: status $got_status (expected $status), stdout '$got_out', stderr '$got_err'"
    failures=$((failures + 1))
  fi
}
headless=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)

check "vorlent --version" 0 "vorlent $version" "" "$vorlent" --version
[[ $("$vorlent" --version) == "vorlent $version" ]] || { echo "FAIL: vorlent --version is not exactly one line"; failures=$((failures + 1)); }
for command in list clean kill; do
  check "vorlent $command --help" 0 "usage: vorlent $command" "" "$vorlent" "$command" --help
done
if [[ -n $tray ]]; then
  check "vorlent-tray --version without a display" 0 "vorlent $version" "" "${headless[@]}" "$tray" --version
  check "vorlent-tray --help without a display" 0 "Usage: vorlent-tray [options] [url]" "" "${headless[@]}" "$tray" --help
  check "vorlent-tray -h without a display" 0 "Usage: vorlent-tray" "" "${headless[@]}" "$tray" -h
  check "vorlent-tray without a display" 1 "" "vorlent-tray: no display to show the tray on" "${headless[@]}" "$tray"
  # A display that is named but cannot be opened: Qt's own fatal error, as a message.
  check "vorlent-tray with a display that cannot be opened" 1 "" "vorlent-tray: cannot start:" \
    env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:31999 "$tray"
  check "vorlent-tray with an unknown option" 2 "" "Unknown option 'bogus'" "${headless[@]}" "$tray" --bogus
fi
((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
echo "program checks passed"
