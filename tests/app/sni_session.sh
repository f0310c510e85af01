#!/bin/bash
# Runs the StatusNotifierItem tests in an X server of their own (the tests give it a work area
# below a top panel), on a session bus of their own, in a PID namespace of their own.
#   sni_session.sh <vorlent-app-sni-tests> [gtest arguments]
set -u
TESTS=$1
shift
skip() { echo "SKIP: $*"; exit 77; }
for tool in Xvfb dbus-run-session unshare; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
WORK=$(mktemp -d /tmp/vorlent-sni.XXXXXX)
XVFB=
cleanup() {
    [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
# The X server stays outside the namespace: in one it would take other servers' display locks
# for stale.
exec 3>"$WORK/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XVFB=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || { cat "$WORK/xvfb.log"; echo "FAIL: Xvfb did not start"; exit 1; }
export DISPLAY=:$(head -1 "$WORK/display")
unshare --pid --fork --mount-proc true 2>/dev/null || skip "no PID namespace here"
unshare --pid --fork --mount-proc \
    env QT_QPA_PLATFORM=xcb dbus-run-session -- "$TESTS" "$@"
