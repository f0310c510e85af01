#!/bin/bash
# End to end: the real vorlent-tray under Xvfb, with a session bus, a notification server
# (dunst) and an XEmbed tray host (tint2).
#   1. Started before any tray exists, the app says so once in a notification.
#   2. When the tray appears, the icon appears in it.
#   3. A click on the icon opens the popover; typing filters it to a stand-in stray.
#   4. The row's kill button ends the stray, and the row disappears.
# The popover reports where its rows are through VORLENT_TRAY_PROBE (xdotool cannot see
# inside a Qt window). Every process started here is ended on exit.
#   e2e_tray.sh <vorlent-tray> <vorlent-stray-helper>
set -u
TRAY_BIN=$1
HELPER=$2

skip() { echo "SKIP: $*"; exit 77; }
command -v Xvfb >/dev/null || skip "Xvfb is not installed"
for tool in xdotool xwininfo tint2 dunst dbus-daemon; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done

WORK=$(mktemp -d /tmp/vorlent-e2e-tray.XXXXXX)
PIDS=()
cleanup() {
    local pid
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        pid=${PIDS[i]}
        kill "$pid" 2>/dev/null
    done
    sleep 0.3
    for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null; done
    if [ "${KEEP_WORK:-0}" = 1 ]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    echo "--- probe"; cat "$WORK/probe.txt" 2>/dev/null
    echo "--- tray log"; tail -20 "$WORK/tray.log" 2>/dev/null
    echo "--- notifications"; cat "$WORK/dunst.log" 2>/dev/null | tail -10
    exit 1
}
# wait_for SECONDS COMMAND...: polls COMMAND every 0.2 s.
wait_for() {
    local deadline=$((SECONDS + $1)); shift
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -ge $deadline ] && return 1
        sleep 0.2
    done
}
start() {  # start LOG COMMAND...: in its own session, stdin closed, output to LOG
    local log=$1; shift
    setsid "$@" </dev/null >"$log" 2>&1 &
    PIDS+=($!)
}

mkdir -p "$WORK"/{home,config,data,run} && chmod 700 "$WORK/run"
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/config XDG_DATA_HOME=$WORK/data XDG_RUNTIME_DIR=$WORK/run
unset WAYLAND_DISPLAY XDG_CURRENT_DESKTOP SESSION_MANAGER
# A short scan period, so the test never waits for the 2-minute default.
mkdir -p "$XDG_CONFIG_HOME/Vorlent"
echo '{"scanInterval": 5}' >"$XDG_CONFIG_HOME/Vorlent/preferences.json"

# X server on a free display.
exec 3>"$WORK/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
exec 3>&-
wait_for 10 test -s "$WORK/display" || fail "Xvfb did not start"
export DISPLAY=:$(head -1 "$WORK/display")
wait_for 10 xwininfo -root || fail "X server $DISPLAY does not answer"

# Session bus.
dbus-daemon --session --fork --print-address=1 --print-pid=1 >"$WORK/dbus" || fail "no session bus"
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$WORK/dbus")
PIDS=("$(sed -n 2p "$WORK/dbus")" "${PIDS[@]}")

start "$WORK/dunst.log" dunst -print
notifications_up() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
        string:org.freedesktop.Notifications | grep -q true
}
wait_for 10 notifications_up || fail "dunst did not take the notification service"

# 1. No tray yet: the app keeps running and tells the user.
start "$WORK/tray.log" env QT_QPA_PLATFORM=xcb VORLENT_TRAY_PROBE="$WORK/probe.txt" "$TRAY_BIN"
TRAY_PID=${PIDS[-1]}
wait_for 20 grep -q "without a tray icon" "$WORK/dunst.log" || fail "no notification about the missing tray"
kill -0 "$TRAY_PID" 2>/dev/null || fail "the app exited without a tray"
echo "ok: told the user there is no tray"

# 2. A tray appears: the icon shows up in it.
cat >"$WORK/tint2rc" <<'RC'
panel_items = S
panel_size = 100% 30
panel_position = top center horizontal
systray_padding = 4 2 4
systray_icon_size = 24
RC
start "$WORK/tint2.log" tint2 -c "$WORK/tint2rc"
icon_line() {
    # The app's window nested inside tint2's panel; its last field is the absolute position.
    xwininfo -root -tree | awk '/"tint2": \("tint2"/ {inside=1; next} inside && /^     0x/ {inside=0} inside && /"vorlent-tray"/ {print; exit}'
}
has_icon() { [ -n "$(icon_line)" ]; }
wait_for 30 has_icon || fail "the icon did not appear in the tray"
read -r ICON_X ICON_Y < <(icon_line | awk '{print $NF}' | tr '+' ' ')
SIZE=$(icon_line | grep -o '[0-9]*x[0-9]*+' | head -1 | cut -dx -f1)
CLICK_X=$((ICON_X + SIZE / 2)); CLICK_Y=$((ICON_Y + SIZE / 2))
echo "ok: icon in the tray at $CLICK_X,$CLICK_Y"

# A stand-in stray: a Vite dev server left behind in a project folder.
TOKEN=vorlente2e$$
mkdir -p "$WORK/code/$TOKEN"
"$HELPER" --cwd "$WORK/code/$TOKEN" --orphan -- node "$WORK/code/$TOKEN/node_modules/.bin/vite" --port 5999 \
    >"$WORK/stray.out" || fail "stray helper failed"
STRAY=$(sed -n 's/^pid=//p' "$WORK/stray.out")
PIDS+=("$STRAY")
alive() { [ -e "/proc/$1" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
alive "$STRAY" || fail "stray did not start"

# 3. Click: the popover opens; typing filters it down to the stray.
xdotool mousemove "$CLICK_X" "$CLICK_Y" click 1
wait_for 10 grep -q '^popover' "$WORK/probe.txt" || fail "the popover did not open"
echo "ok: popover open ($(head -1 "$WORK/probe.txt"))"
wait_for 20 grep -q '^group' "$WORK/probe.txt" || fail "the popover lists nothing"
xdotool type --delay 20 "$TOKEN"
row_line() { grep "^row $STRAY " "$WORK/probe.txt"; }
only_our_group() { [ "$(grep -c '^group' "$WORK/probe.txt")" = 1 ]; }
wait_for 10 only_our_group || fail "the filter did not narrow the list"
if grep -q '^group collapsed' "$WORK/probe.txt"; then
    read -r _ _ GX GY < <(grep '^group' "$WORK/probe.txt")
    xdotool mousemove "$GX" "$GY" click 1
fi
wait_for 10 row_line || fail "no row for the stray $STRAY"

# 4. The row's kill ends the stray, and the row goes away after the rescan.
read -r _ _ _ KX KY < <(row_line)
xdotool mousemove "$KX" "$KY" click 1
stray_gone() { ! alive "$STRAY"; }
wait_for 20 stray_gone || fail "the stray $STRAY is still running"
echo "ok: kill ended the stray"
row_gone() { ! row_line; }
wait_for 20 row_gone || fail "the row of the killed stray is still shown"
echo "ok: the row disappeared"
wait_for 5 grep -q '"vite"' "$XDG_DATA_HOME/Vorlent/clean-log.json" || fail "no clean event in the clean log"
echo "ok: clean event recorded"

# A second click on the icon closes the popover; a third opens it again.
xdotool mousemove "$CLICK_X" "$CLICK_Y" click 1
wait_for 5 grep -q '^closed' "$WORK/probe.txt" || fail "a click on the icon did not close the popover"
sleep 0.5
xdotool mousemove "$CLICK_X" "$CLICK_Y" click 1
wait_for 5 grep -q '^popover' "$WORK/probe.txt" || fail "the popover did not open again"
echo "ok: the icon toggles the popover"
echo PASS
