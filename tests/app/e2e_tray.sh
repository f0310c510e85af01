#!/bin/bash
# End to end: the real vorlent-tray under Xvfb, with a session bus, a notification server
# (dunst) and an XEmbed tray host (trayer), once with a light panel and theme, once dark.
#   1. Started before any tray exists, the app says so once, in a notification and on stderr.
#   2. When the tray appears, the icon appears in it, and its glyph stands out from the panel.
#   3. A click on the icon opens the popover; typing filters it to a stand-in stray.
#   4. Ctrl+Backspace after typed text deletes the word and ends nothing; with the cursor at
#      the start of the field it ends the one stray listed.
#   5. The row's kill button ends another stray; the row stays in place, greyed, while the
#      pointer is over the list, and goes when the pointer leaves it.
#   6. The settings window opens with its own title and no maximise function.
# Screenshots of the panel, the popover and the settings window, light and dark, go to the
# shots folder. The popover reports where its rows are through VORLENT_TRAY_PROBE (xdotool
# cannot see inside a Qt window). Every process started here is ended on exit.
#   e2e_tray.sh <vorlent-tray> <vorlent-stray-helper> <vorlent-app-shot> <shots folder>
set -u
TRAY_BIN=$1
HELPER=$2
SHOT=$3
SHOTS=$4

skip() { echo "SKIP: $*"; exit 77; }
command -v Xvfb >/dev/null || skip "Xvfb is not installed"
for tool in xdotool xwininfo xprop trayer dunst dbus-daemon; do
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
    # They are this shell's children: reap them, so none outlives the test.
    wait 2>/dev/null
    if [ "${KEEP_WORK:-0}" = 1 ]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    echo "--- probe"; cat "$WORK/probe.txt" 2>/dev/null
    echo "--- tray log"; tail -20 "$WORK"/tray*.log 2>/dev/null
    echo "--- notifications"; cat "$WORK/dunst.log" 2>/dev/null | tail -10
    # Which of the programs this script started are no longer running, if any crashed.
    echo "--- programs"
    local pid command
    while read -r pid command; do
        if kill -0 "$pid" 2>/dev/null; then echo "running: $command"; else echo "gone: $command"; fi
    done <"$WORK/jobs" 2>/dev/null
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
    echo "$! $*" >>"$WORK/jobs"
}

mkdir -p "$WORK"/{home,config,data,run,tmp} && chmod 700 "$WORK/run"
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/config XDG_DATA_HOME=$WORK/data XDG_RUNTIME_DIR=$WORK/run
export TMPDIR=$WORK/tmp
unset WAYLAND_DISPLAY XDG_CURRENT_DESKTOP SESSION_MANAGER
# A short scan period, so the test never waits for the 2-minute default,
mkdir -p "$XDG_CONFIG_HOME/Vorlent"
# and strays count as old after a second, so an orphaned test runner is safe to clean.
echo '{"scanInterval": 5, "elapsedThreshold": 1}' >"$XDG_CONFIG_HOME/Vorlent/preferences.json"

# X server on a free display.
exec 3>"$WORK/display"
mkdir -p "$WORK/fb" "$SHOTS"
Xvfb -displayfd 3 -screen 0 1280x800x24 -fbdir "$WORK/fb" -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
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

FB=$WORK/fb/Xvfb_screen0
# shot NAME X Y W H [--icon]: that part of the screen as $SHOTS/NAME.png.
shot() {
    local name=$1; shift
    sleep 0.5  # let the last repaint land
    "$SHOT" "$FB" "$SHOTS/$name.png" "$@"
}

# The tray icon's window, nested in trayer's panel: "X Y W H" on the screen.
icon_geometry() {
    xwininfo -root -tree | awk '
        /\("panel" "trayer"\)/ {inside=1; next}
        inside && /^     0x/ {inside=0}
        inside && /\("vorlent-tray"/ {
            for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+x[0-9]+\+/) size = $i
            split(size, wh, /[x+]/); split($NF, pos, "+")
            print pos[2], pos[3], wh[1], wh[2]; exit
        }'
}
has_icon() { [ -n "$(icon_geometry)" ]; }
probe() { cat "$WORK/probe.txt" 2>/dev/null; }
alive() { [ -e "/proc/$1" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
# stray NAME TOOL ARGS...: a dev tool (vite, jest) left behind in the project folder NAME;
# prints its PID. An orphaned test runner is safe to clean, a dev server needs review.
stray() {
    local name=$1 tool=$2; shift 2
    mkdir -p "$WORK/code/$name"
    "$HELPER" --cwd "$WORK/code/$name" --orphan -- node "$WORK/code/$name/node_modules/.bin/$tool" \
        "$@" >"$WORK/$name.out" || fail "stray helper failed"
    sed -n 's/^pid=//p' "$WORK/$name.out"
}
start_tray_host() {  # start_tray_host TINT
    start "$WORK/trayer-$1.log" trayer --edge top --align left --widthtype request --height 28 \
        --tint "0x$1" --transparent true --alpha 0 --SetDockType true
    TRAYER_PID=${PIDS[-1]}
}
open_popover() {
    xdotool mousemove "$CLICK_X" "$CLICK_Y" click 1
    wait_for 10 grep -q '^popover' "$WORK/probe.txt" || fail "the popover did not open"
}
# The settings window of the running app, through a second start (the single instance).
check_settings() {  # check_settings SUFFIX
    "$TRAY_BIN" --settings >/dev/null 2>&1
    local win
    wait_for 10 xdotool search --name '^Vorlent Settings$' || fail "no settings window"
    win=$(xdotool search --name '^Vorlent Settings$' | head -1)
    local title
    title=$(xprop -id "$win" WM_NAME | sed 's/^[^"]*"//; s/"$//')
    [ "$title" = "Vorlent Settings" ] || fail "settings window title is '$title'"
    # _MOTIF_WM_HINTS: flags, functions, ...; the maximise function is bit 16.
    local functions
    functions=$(xprop -id "$win" _MOTIF_WM_HINTS | sed 's/.*= //' | cut -d, -f2 | tr -d ' ')
    [[ "$functions" =~ ^(0x[0-9a-fA-F]+|[0-9]+)$ ]] || fail "no window manager hints on the settings window"
    [ $((functions & 16)) = 0 ] || fail "the settings window offers maximise ($functions)"
    eval "$(xdotool getwindowgeometry --shell "$win")"
    shot "settings-$1" "$X" "$Y" "$WIDTH" "$HEIGHT" || fail "no settings screenshot"
    xdotool windowunmap "$win"
    echo "ok: settings window ($1): title, no maximise, screenshot"
}
popover_shot() {  # popover_shot NAME
    read -r _ PX PY PW PH < <(grep '^popover' "$WORK/probe.txt")
    shot "$1" "$PX" "$PY" "$PW" "$PH" || fail "no popover screenshot"
}
icon_check() {  # icon_check SUFFIX: screenshot of the panel, and the icon's contrast on it
    read -r ICON_X ICON_Y ICON_W ICON_H < <(icon_geometry)
    CLICK_X=$((ICON_X + ICON_W / 2)); CLICK_Y=$((ICON_Y + ICON_H / 2))
    shot "panel-$1" 0 0 200 "$((ICON_Y + ICON_H + 2))" || fail "no panel screenshot"
    local result
    result=$(shot "icon-$1" "$ICON_X" "$ICON_Y" "$ICON_W" "$ICON_H" --icon) ||
        fail "the icon does not stand out from the $1 panel: $result"
    echo "ok: icon on the $1 panel at $CLICK_X,$CLICK_Y, $result"
}

# 1. No tray yet: the app keeps running and tells the user.
start "$WORK/tray.log" env QT_QPA_PLATFORM=xcb VORLENT_TRAY_PROBE="$WORK/probe.txt" "$TRAY_BIN"
TRAY_PID=${PIDS[-1]}
wait_for 20 grep -q "without a tray icon" "$WORK/dunst.log" || fail "no notification about the missing tray"
grep -q "without a tray icon" "$WORK/tray.log" || fail "the no-tray notice is not on stderr"
kill -0 "$TRAY_PID" 2>/dev/null || fail "the app exited without a tray"
echo "ok: told the user there is no tray (notification and stderr)"
# Without a window manager, the notification's window closing later (on its timeout) would
# drop the X input focus from under the popover: close it now.
dunstctl close-all 2>/dev/null
sleep 0.5

# 2. A light tray appears: the icon shows up in it and reads on it.
start_tray_host f0f0f0
wait_for 30 has_icon || fail "the icon did not appear in the tray"
icon_check light

# Unique to this run (mktemp's random suffix), not $$: two runs in PID namespaces of their
# own may have the same PID, and a tray on the host sees the other run's strays.
TOKEN=vorlente2e${WORK##*.}
STRAY_A=$(stray "${TOKEN}a" jest --watch); PIDS+=("$STRAY_A")
STRAY_B=$(stray "${TOKEN}b" vite --port 5999); PIDS+=("$STRAY_B")
alive "$STRAY_A" && alive "$STRAY_B" || fail "strays did not start"

# 3. Click: the popover opens; typing filters it down to stray A (a test runner: cleanable).
open_popover
echo "ok: popover open ($(head -1 "$WORK/probe.txt"))"
read -r _ PX PY _ _ < <(grep '^popover' "$WORK/probe.txt")
xdotool mousemove "$((PX + 60))" "$((PY + 12))"  # the header: inside the popover, off the list
wait_for 20 grep -q '^group' "$WORK/probe.txt" || fail "the popover lists nothing"
row_line() { grep "^row $1 " "$WORK/probe.txt"; }
only_row() { [ "$(grep -c '^row' "$WORK/probe.txt")" = 1 ] && row_line "$1"; }
cleanable_row() { row_line "$1" | grep -q ' cleanable '; }
expand_groups() {
    local gx gy
    while read -r _ _ gx gy; do xdotool mousemove "$gx" "$gy" click 1; sleep 0.3; done \
        < <(grep '^group collapsed' "$WORK/probe.txt")
}
# Unfolds the listed groups until ROW shows, from a fresh probe each time: on a busy machine a
# click can land on a list that is still being rebuilt after the filter changed.
expand_until_row() { only_row "$1" || { expand_groups; sleep 0.7; only_row "$1"; }; }
xdotool type --delay 20 "${TOKEN}a"
only_group() { [ "$(grep -c '^group' "$WORK/probe.txt")" = 1 ]; }
wait_for 10 only_group || fail "the filter did not narrow the list to stray A's group"
wait_for 20 expand_until_row "$STRAY_A" || fail "the filter did not narrow the list to stray A"

# Ctrl+Backspace in the filter field (a click puts the cursor at the end of its text first).
ctrl_backspace() {
    read -r _ PX PY _ _ < <(grep '^popover' "$WORK/probe.txt")
    xdotool mousemove "$((PX + 200))" "$((PY + 95))" click 1
    sleep 0.3
    xdotool key End ctrl+BackSpace
}
# 4. Ctrl+Backspace with the word before the cursor deletes it and ends nothing...
ctrl_backspace
filter_empty() { grep -q '^filter 0 focus filter text $' "$WORK/probe.txt"; }
wait_for 10 filter_empty || fail "Ctrl+Backspace did not clear the filter"
sleep 1
alive "$STRAY_A" || fail "Ctrl+Backspace deleting a word also ended stray A"
echo "ok: Ctrl+Backspace deleted the typed word, nothing ended"
# ...and with the cursor at the start, it ends the one stray listed.
xdotool type --delay 20 "${TOKEN}a"
wait_for 10 only_row "$STRAY_A" || fail "the filter did not narrow the list to stray A again"
# Safe to clean only where it really is an orphan (a subreaper above the test makes it a
# child of that instead); otherwise the key must leave it alone. Read before the key: once
# the stray has ended, its row is gone from the probe.
A_CLEANABLE=0
cleanable_row "$STRAY_A" && A_CLEANABLE=1
read -r _ PX PY _ _ < <(grep '^popover' "$WORK/probe.txt")
xdotool mousemove "$((PX + 200))" "$((PY + 95))" click 1
sleep 0.3
xdotool key Home ctrl+BackSpace
gone_a() { ! alive "$STRAY_A"; }
if [ "$A_CLEANABLE" = 1 ]; then
    wait_for 20 gone_a || fail "Ctrl+Backspace did not end the sole listed stray"
    echo "ok: Ctrl+Backspace ended the sole listed stray"
    A_LOGGED=1
else
    sleep 2
    alive "$STRAY_A" || fail "Ctrl+Backspace ended a stray that needs review"
    echo "ok: Ctrl+Backspace left the listed stray alone: it needs review"
    A_LOGGED=0
fi
alive "$STRAY_B" || fail "Ctrl+Backspace ended stray B, which was not listed"

# 5. The row's kill ends stray B (a dev server, needs review); the row holds still under the
#    pointer, then goes.
xdotool mousemove "$((PX + 200))" "$((PY + 95))" click 1
xdotool key ctrl+a BackSpace
xdotool type --delay 20 "${TOKEN}b"
only_group() { [ "$(grep -c '^group' "$WORK/probe.txt")" = 1 ]; }
wait_for 10 only_group || fail "the filter did not narrow the list to stray B's group"
wait_for 20 expand_until_row "$STRAY_B" || fail "the filter did not narrow the list to stray B"
popover_shot popover-light
read -r _ _ _ KX KY _ < <(row_line "$STRAY_B")
xdotool mousemove "$KX" "$KY" click 1
gone_b() { ! alive "$STRAY_B"; }
wait_for 20 gone_b || fail "the stray $STRAY_B is still running"
echo "ok: kill ended the stray"
row_greyed() { row_line "$STRAY_B" | grep -q ' gone$'; }
wait_for 20 row_greyed || fail "the ended row did not stay in place, greyed, under the pointer"
echo "ok: the ended row stayed in place under the pointer"
read -r _ PX PY _ _ < <(grep '^popover' "$WORK/probe.txt")
xdotool mousemove "$((PX + 60))" "$((PY + 12))"  # the header: inside the popover, off the list
row_gone() { ! row_line "$STRAY_B"; }
wait_for 20 row_gone || fail "the row of the killed stray is still shown after the pointer left"
echo "ok: the row went once the pointer left the list"
clean_logged() {
    grep -q '"vite"' "$XDG_DATA_HOME/Vorlent/clean-log.json" &&
        { [ "$A_LOGGED" = 0 ] || grep -q '"jest"' "$XDG_DATA_HOME/Vorlent/clean-log.json"; }
}
wait_for 5 clean_logged || fail "no clean events in the clean log"
echo "ok: clean event recorded"

# A second click on the icon closes the popover; a third opens it again.
xdotool mousemove "$CLICK_X" "$CLICK_Y" click 1
wait_for 5 grep -q '^closed' "$WORK/probe.txt" || fail "a click on the icon did not close the popover"
sleep 0.5
open_popover
echo "ok: the icon toggles the popover"
xdotool mousemove "$CLICK_X" "$CLICK_Y" click 1
wait_for 5 grep -q '^closed' "$WORK/probe.txt" || fail "the popover did not close"
check_settings light

# 6. Dark: a dark panel, and a dark KDE colour scheme, which Qt's theme and the icon follow.
kill "$TRAY_PID" "$TRAYER_PID" 2>/dev/null
wait_for 10 bash -c "! kill -0 $TRAY_PID 2>/dev/null" || fail "the app did not quit"
cat >"$XDG_CONFIG_HOME/kdeglobals" <<'KDE'
[General]
ColorScheme=BreezeDark
[Colors:Window]
BackgroundNormal=32,35,38
ForegroundNormal=252,252,252
[Colors:View]
BackgroundNormal=20,22,24
ForegroundNormal=252,252,252
[Colors:Button]
BackgroundNormal=41,44,48
ForegroundNormal=252,252,252
[Colors:Selection]
BackgroundNormal=61,174,233
ForegroundNormal=252,252,252
KDE
rm -f "$WORK/probe.txt"
start_tray_host 303030
start "$WORK/tray-dark.log" env QT_QPA_PLATFORM=xcb XDG_CURRENT_DESKTOP=KDE KDE_SESSION_VERSION=5 \
    VORLENT_TRAY_PROBE="$WORK/probe.txt" "$TRAY_BIN"
TRAY_PID=${PIDS[-1]}
wait_for 30 has_icon || fail "the icon did not appear in the dark tray"
icon_check dark
STRAY_C=$(stray "${TOKEN}c" vite --port 5998); PIDS+=("$STRAY_C")
open_popover
wait_for 20 grep -q '^group' "$WORK/probe.txt" || fail "the dark popover lists nothing"
popover_shot popover-dark
xdotool mousemove "$CLICK_X" "$CLICK_Y" click 1
wait_for 5 grep -q '^closed' "$WORK/probe.txt" || fail "the dark popover did not close"
check_settings dark
echo "screenshots: $SHOTS"
echo PASS
