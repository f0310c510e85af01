#!/bin/bash
# Manual trial (not part of the suite: it needs a desktop panel installed): the real
# vorlent-tray in a real panel under Xvfb, light and dark, clicked as a user would.
#   xfce   XFCE's panel (xfce4-panel) with its status tray plugin: a click on the icon opens the
#          popover next to it; the app's windows follow the dark theme.
# For each, screenshots of the panel with the open popover go to the shots folder, to be looked
# at. The run isolates itself: its own PID, mount and network namespaces and a private /tmp, so
# its X server and buses can neither see nor disturb the host's.
#   desktop_trials.sh <vorlent-tray> <vorlent-stray-helper> <vorlent-app-shot> <shots folder>
#                     [desktops: xfce sway]
set -u
if [ "${VORLENT_TRIAL_ISOLATED:-0}" != 1 ]; then
    exec unshare --pid --fork --mount-proc --mount --net \
        env VORLENT_TRIAL_ISOLATED=1 "$(readlink -f "$0")" "$(readlink -f "$1")" \
        "$(readlink -f "$2")" "$(readlink -f "$3")" "$(readlink -m "$4")" "${@:5}"
fi
mount -t tmpfs -o mode=1777 tmpfs /tmp || { echo "FAIL: no private /tmp"; exit 1; }
ip link set lo up 2>/dev/null

TRAY_BIN=$1
HELPER=$2
SHOT=$3
SHOTS=$4
DESKTOPS=${5:-xfce}
skip() { echo "SKIP: $*"; exit 77; }
for tool in Xvfb xdotool xwininfo dbus-daemon; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done

WORK=$(mktemp -d /tmp/vorlent-trial.XXXXXX)
mkdir -p "$SHOTS"
PIDS=()
cleanup() {
    local pid
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[i]}" 2>/dev/null; done
    sleep 0.3
    for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null; done
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    echo "--- probe"; cat "$WORK/probe.txt" 2>/dev/null
    echo "--- logs"; tail -n 8 "$WORK"/*.log 2>/dev/null
    exit 1
}
wait_for() {
    local deadline=$((SECONDS + $1)); shift
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -ge $deadline ] && return 1
        sleep 0.2
    done
}
start() {
    local log=$1; shift
    setsid "$@" </dev/null >"$log" 2>&1 &
    PIDS+=($!)
}
shot() {
    local name=$1; shift
    sleep 0.6
    "$SHOT" "$WORK/fb/Xvfb_screen0" "$SHOTS/$name.png" "$@" || fail "no screenshot $name"
    echo "shot: $SHOTS/$name.png"
}

# One X server and session bus per scheme, so nothing carries over from light to dark.
session() {  # session NAME
    local dir=$WORK/$1
    mkdir -p "$dir"/{home,config,data,run} "$WORK/fb" && chmod 700 "$dir/run"
    export HOME=$dir/home XDG_CONFIG_HOME=$dir/config XDG_DATA_HOME=$dir/data XDG_RUNTIME_DIR=$dir/run
    unset WAYLAND_DISPLAY SESSION_MANAGER
    mkdir -p "$XDG_CONFIG_HOME/Vorlent"
    echo '{"scanInterval": 5, "elapsedThreshold": 1}' >"$XDG_CONFIG_HOME/Vorlent/preferences.json"
    exec 3>"$dir/display"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -fbdir "$WORK/fb" -nolisten tcp >"$WORK/xvfb-$1.log" 2>&1 &
    PIDS+=($!)
    exec 3>&-
    wait_for 10 test -s "$dir/display" || fail "Xvfb did not start"
    export DISPLAY=:$(head -1 "$dir/display")
    wait_for 10 xwininfo -root || fail "X server does not answer"
    dbus-daemon --session --fork --print-address=1 --print-pid=1 >"$dir/dbus" || fail "no session bus"
    export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$dir/dbus")
    PIDS+=("$(sed -n 2p "$dir/dbus")")
}
# stray NAME TOOL ARGS...: a dev tool left behind in the project folder NAME (in this run's
# own PID namespace), so the popover has rows.
stray() {
    local name=$1 tool=$2; shift 2
    mkdir -p "$WORK/code/$name"
    "$HELPER" --cwd "$WORK/code/$name" --orphan -- node "$WORK/code/$name/node_modules/.bin/$tool" \
        "$@" >"$WORK/$name.out" || fail "stray helper failed"
    PIDS+=("$(sed -n 's/^pid=//p' "$WORK/$name.out")")
}
end_session() {
    cleanup
    PIDS=()
    sleep 0.5
}

# The systray plugin's window inside the panel: "X Y W H" once it holds an icon.
xfce_tray_geometry() {
    local pid win
    pid=$(pgrep -f 'wrapper-2.0 .*libsystray.so' | head -1)
    [ -n "$pid" ] || return 1
    for win in $(xdotool search --pid "$pid" 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$win" 2>/dev/null)" || continue
        if [ "${WIDTH:-0}" -ge 16 ] && [ "${HEIGHT:-0}" -ge 16 ] && [ "${Y:-999}" -lt 60 ]; then
            echo "$X $Y $WIDTH $HEIGHT"
            return 0
        fi
    done
    return 1
}

trial_xfce() {  # trial_xfce light|dark
    command -v xfce4-panel >/dev/null || skip "xfce4-panel is not installed"
    session "xfce-$1"
    local theme=Adwaita gtk=Adwaita
    [ "$1" = dark ] && theme=Adwaita-dark gtk=Adwaita:dark
    mkdir -p "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
    cp /etc/xdg/xfce4/panel/default.xml \
        "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml"
    cat >"$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xsettings.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xsettings" version="1.0">
  <property name="Net" type="empty">
    <property name="ThemeName" type="string" value="$theme"/>
  </property>
</channel>
XML
    # No xfsettingsd here: the panel takes the theme from GTK_THEME.
    start "$WORK/panel-$1.log" env GTK_THEME="$gtk" XDG_CURRENT_DESKTOP=XFCE \
        xfce4-panel --disable-wm-check
    sleep 3
    # There is no window manager here to publish the work area without the panel; say it as
    # xfwm4 would (the panel is 27 px tall at the top).
    local panel_h
    panel_h=$(xwininfo -root -tree | awk '/"xfce4-panel": \("xfce4-panel"/ && / 1280x/ {split($0, a, " 1280x"); split(a[2], b, "+"); print b[1]; exit}')
    [ -n "$panel_h" ] || panel_h=27
    xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA "0, $panel_h, 1280, $((800 - panel_h))"
    stray "web-$1" vite --port 5999
    stray "api-$1" jest --watch
    start "$WORK/tray-xfce-$1.log" env QT_QPA_PLATFORM=xcb XDG_CURRENT_DESKTOP=XFCE \
        VORLENT_TRAY_PROBE="$WORK/probe.txt" "$TRAY_BIN"
    wait_for 40 xfce_tray_geometry || fail "no icon in the XFCE panel's tray"
    read -r IX IY IW IH < <(xfce_tray_geometry)
    echo "xfce $1: tray item at $IX,$IY ${IW}x$IH"
    sleep 1
    xdotool mousemove $((IX + IW / 2)) $((IY + IH / 2)) click 1
    if ! wait_for 10 grep -q '^popover' "$WORK/probe.txt"; then
        # Hosts that show the menu on a click: its first item opens the popover.
        shot "xfce-$1-menu" 0 0 1280 400
        xdotool key Return
        wait_for 10 grep -q '^popover' "$WORK/probe.txt" || fail "neither click nor menu opened the popover"
    fi
    sleep 1.5
    # The popover has the keyboard at once: typing goes to its filter field.
    xdotool type --delay 50 zz
    sleep 0.8
    echo "xfce $1: $(head -1 "$WORK/probe.txt"); $(sed -n 2p "$WORK/probe.txt")"
    shot "xfce-$1-filtered" 0 0 1280 560
    xdotool key BackSpace BackSpace
    shot "xfce-$1-popover" 0 0 1280 560
    xdotool key Escape
    wait_for 5 grep -q '^closed' "$WORK/probe.txt" || echo "note: Escape did not close it"
    # A secondary click: the tray menu.
    xdotool mousemove $((IX + IW / 2)) $((IY + IH / 2)) click 3
    sleep 1.5
    shot "xfce-$1-menu" 0 0 1280 300
    xdotool key Escape
    end_session
}

for desktop in $DESKTOPS; do
    for scheme in light dark; do "trial_$desktop" "$scheme"; done
done
echo "screenshots: $SHOTS"
echo DONE
