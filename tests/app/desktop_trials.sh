#!/bin/bash
# The real vorlent-tray in a real panel under Xvfb, light and dark, clicked as a user would
# (ctest's app.desktop_*; a desktop whose panel is not installed is skipped).
#   xfce   XFCE's panel (xfce4-panel) with its status tray plugin: a click on the icon opens the
#          popover next to it; the app's windows follow the dark theme; after the panel
#          restarts the icon is back and the user was not told the desktop has no tray.
#   sway   sway's headless backend with waybar and XWayland (the app's default under sway).
#          Headless sway has no input device, so the click is waybar's own D-Bus call,
#          Activate(x, y), sent with dbus-send; dark comes from a KDE colour scheme file.
#          sway refuses to run as root: this part runs as the user nobody.
#   gnome  GNOME Shell 43 as an X11 compositor on Xvfb with the AppIndicator extension, light
#          and dark (color-scheme prefer-dark); settings in a keyfile, a private system bus,
#          and no logind. The extension shows the menu on a left click: "Open Vorlent" there.
#   kde    Plasma 5's panel (plasmashell with kded's StatusNotifierWatcher) on Xvfb, without
#          KWin; dark is the BreezeDark scheme and the breeze-dark Plasma theme. A left click
#          on the item opens the popover above the bottom panel.
# For each, screenshots of the panel with the open popover go to the shots folder, to be looked
# at. The run isolates itself: its own PID, mount and network namespaces and a private /tmp, so
# its X server and buses can neither see nor disturb the host's.
#   desktop_trials.sh <vorlent-tray> <vorlent-stray-helper> <vorlent-app-shot> <shots folder>
#                     [desktops: xfce sway gnome kde]
set -u
if [ "${VORLENT_TRIAL_ISOLATED:-0}" != 1 ]; then
    # Its own mount and network namespaces (a private /tmp and system bus) need root.
    [ "$(id -u)" = 0 ] || { echo "SKIP: the desktop trials isolate themselves, which needs root"; exit 77; }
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
    sleep 2  # the plugin grows as the item arrives: read where it settled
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
    local px py pw
    read -r _ px py pw _ < <(head -1 "$WORK/probe.txt")
    [ -n "${pw:-}" ] && [ "$py" -ge $((IY + IH)) ] && [ "$px" -le $((IX + IW / 2)) ] &&
        [ $((px + pw)) -ge $((IX + IW / 2)) ] || fail "xfce ($1): the popover is not at the icon"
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
    if [ "$1" = light ]; then
        # The theme changes while the app runs: the popover follows.
        xfconf-query -c xsettings -p /Net/ThemeName -s Adwaita-dark
        sleep 2
        xdotool mousemove $((IX + IW / 2)) $((IY + IH / 2)) click 1
        wait_for 10 grep -q '^popover' "$WORK/probe.txt" || fail "the popover did not reopen"
        shot "xfce-light-then-dark-popover" 0 0 1280 400
        xdotool key Escape
        # The panel restarts: the icon comes back, and the user is not told meanwhile that
        # the desktop has no tray. Quit and started again rather than `xfce4-panel -r`, whose
        # new instance, on a busy machine, can find the old one still on the bus and give up.
        pkill -x xfce4-panel
        wait_for 10 sh -c '! pgrep -x xfce4-panel && ! pgrep -f "[w]rapper-2.0 .*libsystray.so"' ||
            fail "the panel did not quit"
        start "$WORK/panel-$1-again.log" env GTK_THEME="$gtk" XDG_CURRENT_DESKTOP=XFCE \
            xfce4-panel --disable-wm-check
        sleep 3
        wait_for 40 xfce_tray_geometry || fail "no icon after the panel restarted"
        sleep 2
        ! grep -q "without a tray icon" "$WORK/tray-xfce-$1.log" ||
            fail "a restarting panel was taken for a desktop without a tray"
        echo "xfce $1: the icon is back after a panel restart, with no notice"
    fi
    end_session
}

trial_sway() {  # trial_sway light|dark
    for tool in sway waybar Xwayland grim swaymsg setpriv; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    local dir=$WORK/sway-$1
    chmod 711 "$WORK"  # nobody passes through to its own folder
    mkdir -p "$dir" && chown 65534:65534 "$dir"
    setpriv --reuid=65534 --regid=65534 --clear-groups --reset-env \
        env PATH=/usr/bin:/bin DIR="$dir" SCHEME="$1" TRAY_BIN="$TRAY_BIN" HELPER="$HELPER" \
        bash -s >"$WORK/sway-$1.log" 2>&1 <<'SWAY'
set -u
W=$DIR
mkdir -p $W/{home,config,data,run} && chmod 700 $W/run
export HOME=$W/home XDG_CONFIG_HOME=$W/config XDG_DATA_HOME=$W/data XDG_RUNTIME_DIR=$W/run
dbus-daemon --session --fork --print-address=1 --print-pid=1 >$W/dbus || exit 1
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p $W/dbus)
mkdir -p $XDG_CONFIG_HOME/sway $XDG_CONFIG_HOME/waybar $XDG_CONFIG_HOME/Vorlent
echo '{"scanInterval": 5, "elapsedThreshold": 1}' >$XDG_CONFIG_HOME/Vorlent/preferences.json
desktop=sway
if [ "$SCHEME" = dark ]; then
    printf '[General]\nColorScheme=BreezeDark\n' >$XDG_CONFIG_HOME/kdeglobals
    desktop=KDE
fi
printf 'output HEADLESS-1 resolution 1280x800\nxwayland force\nbar {\n  swaybar_command waybar\n}\n' \
    >$XDG_CONFIG_HOME/sway/config
echo '{"layer": "top", "position": "top", "height": 28, "modules-left": ["sway/workspaces"],
 "modules-right": ["tray", "clock"], "tray": {"icon-size": 18, "spacing": 6}}' \
    >$XDG_CONFIG_HOME/waybar/config
WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman setsid sway >$W/sway.log 2>&1 &
for i in $(seq 50); do ls $XDG_RUNTIME_DIR/sway-ipc.* >/dev/null 2>&1 && break; sleep 0.2; done
export SWAYSOCK=$(ls $XDG_RUNTIME_DIR/sway-ipc.* | head -1)
export WAYLAND_DISPLAY=$(ls $XDG_RUNTIME_DIR | grep '^wayland-[0-9]*$' | head -1)
sleep 2
for name in web api; do
    mkdir -p $W/code/$name-$SCHEME
done
"$HELPER" --cwd $W/code/web-$SCHEME --orphan -- node $W/code/web-$SCHEME/node_modules/.bin/vite --port 5999 >$W/web.out
"$HELPER" --cwd $W/code/api-$SCHEME --orphan -- node $W/code/api-$SCHEME/node_modules/.bin/jest --watch >$W/api.out
# As sway starts a program: DISPLAY (XWayland) and WAYLAND_DISPLAY both set.
swaymsg exec "env XDG_CURRENT_DESKTOP=$desktop VORLENT_TRAY_PROBE=$W/probe.txt $TRAY_BIN >$W/tray.log 2>&1"
item=
for i in $(seq 50); do
    item=$(dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
        org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher \
        string:RegisteredStatusNotifierItems 2>/dev/null | grep -o 'string "[^"]*"' | head -1 |
        sed 's/string "//; s/"$//')
    [ -n "$item" ] && break
    sleep 0.2
done
[ -n "$item" ] || { echo "no tray item registered"; exit 1; }
sleep 3
grim $W/panel.png
# waybar's left click: Activate with the pointer's position on the bar.
dbus-send --session --type=method_call --dest=${item%%/*} /${item#*/} \
    org.kde.StatusNotifierItem.Activate int32:1200 int32:14
sleep 2.5
echo "probe: $(head -1 $W/probe.txt)"
grim $W/popover.png
swaymsg exit >/dev/null 2>&1
kill $(sed -n 2p $W/dbus) 2>/dev/null
for out in web api; do kill "$(sed -n 's/^pid=//p' $W/$out.out)" 2>/dev/null; done
SWAY
    local status=$?
    grep -E '^probe|^no tray' "$WORK/sway-$1.log" | sed "s/^/sway $1: /"
    [ $status = 0 ] || fail "sway trial ($1) failed"
    # Activate said (1200, 14): the popover opens at that x, below the bar (about 27 px, which
    # XWayland does not see reserved).
    local px py pw
    read -r px py pw _ < <(grep -m1 '^probe: popover' "$WORK/sway-$1.log" | sed 's/^probe: popover //')
    [ -n "${pw:-}" ] && [ "$py" -ge 28 ] && [ "$px" -le 1200 ] && [ $((px + pw)) -ge 1200 ] ||
        fail "sway ($1): the popover is not below the bar at the click"
    cp "$dir/panel.png" "$SHOTS/sway-$1-panel.png" && cp "$dir/popover.png" "$SHOTS/sway-$1-popover.png" ||
        fail "no sway screenshots"
    echo "shot: $SHOTS/sway-$1-popover.png"
}

trial_gnome() {  # trial_gnome light|dark
    command -v gnome-shell >/dev/null || skip "gnome-shell is not installed"
    [ -d /usr/share/gnome-shell/extensions/ubuntu-appindicators@ubuntu.com ] ||
        skip "gnome-shell-extension-appindicator is not installed"
    # The shell wants a system bus, and logind only where systemd runs: give it a bus of its
    # own and hide the host's systemd (this mount namespace only).
    if [ ! -S /run/dbus/system_bus_socket.trial ]; then
        mount -t tmpfs tmpfs /run/systemd 2>/dev/null
        mkdir -p /run/dbus && mount -t tmpfs tmpfs /run/dbus
        dbus-daemon --system --fork --nopidfile || fail "no system bus"
        touch /run/dbus/system_bus_socket.trial
    fi
    session "gnome-$1"
    export GSETTINGS_BACKEND=keyfile XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=x11
    gsettings set org.gnome.shell enabled-extensions "['ubuntu-appindicators@ubuntu.com']"
    gsettings set org.gnome.shell disable-user-extensions false
    local scheme=default
    [ "$1" = dark ] && scheme=prefer-dark
    gsettings set org.gnome.desktop.interface color-scheme "$scheme"
    start "$WORK/shell-$1.log" gnome-shell --x11 --replace
    sleep 10
    xdotool key Escape  # the shell starts in the overview
    sleep 1
    stray "web-g$1" vite --port 5999
    stray "api-g$1" jest --watch
    start "$WORK/tray-gnome-$1.log" env QT_QPA_PLATFORM=xcb VORLENT_TRAY_PROBE="$WORK/probe.txt" \
        "$TRAY_BIN"
    sleep 6
    shot "gnome-$1-panel" 0 0 1280 40
    # The item sits left of the system menu, at the right end of the top bar.
    xdotool mousemove 1210 16 click 1
    sleep 2
    shot "gnome-$1-menu" 800 0 480 300
    # The menu's first item, "Open Vorlent" (near the menu's right edge, which stays put
    # whatever the width of its longest item).
    xdotool mousemove 1230 63 click 1
    wait_for 10 grep -q '^popover' "$WORK/probe.txt" || fail "Open Vorlent did not open the popover"
    sleep 2
    xdotool type --delay 50 zz
    sleep 0.8
    echo "gnome $1: $(head -1 "$WORK/probe.txt"); $(sed -n 2p "$WORK/probe.txt")"
    xdotool key BackSpace BackSpace
    shot "gnome-$1-popover" 0 0 1280 500
    xdotool key Escape
    unset GSETTINGS_BACKEND XDG_CURRENT_DESKTOP XDG_SESSION_TYPE
    end_session
}

trial_kde() {  # trial_kde light|dark
    for tool in plasmashell kded5; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    session "kde-$1"
    export XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true XDG_SESSION_TYPE=x11
    if [ "$1" = dark ]; then
        printf '[General]\nColorScheme=BreezeDark\n' >"$XDG_CONFIG_HOME/kdeglobals"
        printf '[Theme]\nname=breeze-dark\n' >"$XDG_CONFIG_HOME/plasmarc"
    fi
    start "$WORK/kded-$1.log" kded5
    sleep 2
    start "$WORK/plasma-$1.log" env QT_QPA_PLATFORM=xcb plasmashell
    sleep 12
    # Plasma's tray asks kded for the watcher as the session starts it; nothing did here.
    dbus-send --session --print-reply --dest=org.kde.kded5 /kded org.kde.kded5.loadModule \
        string:statusnotifierwatcher >/dev/null || fail "kded has no StatusNotifierWatcher"
    sleep 2
    # No KWin here to publish the work area without the bottom panel (44 px): say it as KWin would.
    xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA "0, 0, 1280, 756"
    stray "web-k$1" vite --port 5999
    stray "api-k$1" jest --watch
    start "$WORK/tray-kde-$1.log" env QT_QPA_PLATFORM=xcb VORLENT_TRAY_PROBE="$WORK/probe.txt" \
        "$TRAY_BIN"
    sleep 8
    shot "kde-$1-panel" 800 700 480 100
    # The item is the first of the system tray, left of the keyboard layout and the arrow.
    xdotool mousemove 1062 778 click 1
    wait_for 10 grep -q '^popover' "$WORK/probe.txt" || fail "a click did not open the popover"
    sleep 1.5
    echo "kde $1: $(head -1 "$WORK/probe.txt"); $(sed -n 2p "$WORK/probe.txt")"
    # Above the bottom panel, and across the icon's x.
    local px py pw ph
    read -r _ px py pw ph < <(head -1 "$WORK/probe.txt")
    [ $((py + ph)) -le 756 ] || fail "kde ($1): the popover reaches under the panel"
    [ "$px" -le 1062 ] && [ $((px + pw)) -ge 1062 ] || fail "kde ($1): the popover is not at the icon"
    shot "kde-$1-popover" 0 300 1280 500
    xdotool key Escape
    if [ "$1" = light ]; then
        # plasmashell restarts (after a crash, or plasmashell --replace): the host leaves the
        # watcher and comes back; the item is shown again, and nothing said there is no tray.
        pkill -x plasmashell
        wait_for 10 sh -c '! pgrep -x plasmashell' || fail "plasmashell did not quit"
        start "$WORK/plasma-$1-again.log" env QT_QPA_PLATFORM=xcb plasmashell
        sleep 14
        : >"$WORK/probe.txt"
        xdotool mousemove 1062 778 click 1
        wait_for 10 grep -q '^popover' "$WORK/probe.txt" ||
            fail "no popover from the item after plasmashell restarted"
        ! grep -q "without a tray icon" "$WORK/tray-kde-$1.log" ||
            fail "a restarting plasmashell was taken for a desktop without a tray"
        echo "kde $1: the item is back after plasmashell restarted, with no notice"
        xdotool key Escape
    fi
    unset XDG_CURRENT_DESKTOP KDE_FULL_SESSION XDG_SESSION_TYPE
    end_session
}

for desktop in $DESKTOPS; do
    for scheme in light dark; do "trial_$desktop" "$scheme"; done
done
echo "screenshots: $SHOTS"
echo DONE
