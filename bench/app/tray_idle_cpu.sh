#!/bin/bash
# CPU the tray uses between scans: runs vorlent-tray under Xvfb with a tray host at the default
# 2-minute period, lets the first scan (from the first tick) finish, then counts the CPU ticks
# it uses over the following quiet minute, and its resident memory.
#   tray_idle_cpu.sh <vorlent-tray>
set -u
TRAY_BIN=$1
WORK=$(mktemp -d /tmp/vorlent-idle.XXXXXX)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; sleep 0.3; rm -rf "$WORK"; }
trap cleanup EXIT
mkdir -p "$WORK"/{home,config,data,run} && chmod 700 "$WORK/run"
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/config XDG_DATA_HOME=$WORK/data XDG_RUNTIME_DIR=$WORK/run
exec 3>"$WORK/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
exec 3>&-
sleep 1
export DISPLAY=:$(head -1 "$WORK/display")
dbus-daemon --session --fork --print-address=1 --print-pid=1 >"$WORK/dbus"
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$WORK/dbus")
PIDS+=("$(sed -n 2p "$WORK/dbus")")
setsid trayer --edge top --align left --widthtype request --height 28 --SetDockType true \
    </dev/null >/dev/null 2>&1 &
PIDS+=($!)
sleep 1
setsid env QT_QPA_PLATFORM=xcb "$TRAY_BIN" </dev/null >/dev/null 2>&1 &
TRAY=$!
PIDS+=($TRAY)
ticks() { awk '{print $14 + $15}' "/proc/$TRAY/stat"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$TRAY/status"; }
echo "waiting for the first scan (one 2-minute period)..."
sleep 130
echo "rss after the first scan: $(rss) kB"
before=$(ticks)
sleep 60
after=$(ticks)
hz=$(getconf CLK_TCK)
echo "cpu between scans: $((after - before)) ticks in 60 s (1 tick = $((1000 / hz)) ms)"
echo "rss: $(rss) kB"
