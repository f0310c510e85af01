// The session-host table. Kept in one place so the scan and the kill core agree on it.
#include "vorlent/SessionHosts.h"

#include <algorithm>
#include <array>

namespace vorlent::SessionHosts {
namespace {

using namespace std::string_view_literals;

// Exact base names; a program that is not on this list is judged by its command line.
constexpr std::array hosts = {
    // Terminal multiplexers and session keepers.
    "tmux"sv,
    "tmate"sv,
    "screen"sv,
    "SCREEN"sv,
    "byobu"sv,
    "dtach"sv,
    "abduco"sv,
    "dvtm"sv,
    "zellij"sv,
    "shpool"sv,
    "script"sv,
    // Terminal emulators and the servers behind them.
    "xterm"sv,
    "uxterm"sv,
    "rxvt"sv,
    "urxvt"sv,
    "urxvtd"sv,
    "aterm"sv,
    "Eterm"sv,
    "mlterm"sv,
    "gnome-terminal"sv,
    "gnome-terminal.real"sv,
    "gnome-terminal-server"sv,
    "kgx"sv,
    "ptyxis"sv,
    "ptyxis-agent"sv,
    "konsole"sv,
    "yakuake"sv,
    "kitty"sv,
    "alacritty"sv,
    "wezterm"sv,
    "wezterm-gui"sv,
    "wezterm-mux-server"sv,
    "foot"sv,
    "footclient"sv,
    "ghostty"sv,
    "tilix"sv,
    "terminator"sv,
    "guake"sv,
    "tilda"sv,
    "terminology"sv,
    "cool-retro-term"sv,
    "xfce4-terminal"sv,
    "mate-terminal"sv,
    "lxterminal"sv,
    "qterminal"sv,
    "deepin-terminal"sv,
    "roxterm"sv,
    "sakura"sv,
    "termite"sv,
    "blackbox"sv,
    "blackbox-terminal"sv,
    "contour"sv,
    "rio"sv,
    "warp"sv,
    "warp-terminal"sv,
    "zutty"sv,
    "st"sv,
    // Remote shells.
    "sshd"sv,
    "sshd-session"sv,
    "ssh"sv,
    "dropbear"sv,
    "mosh-server"sv,
    "mosh-client"sv,
    "etserver"sv,
    "etterminal"sv,
    // Login and privilege programs.
    "login"sv,
    "getty"sv,
    "agetty"sv,
    "su"sv,
    "sudo"sv,
    "doas"sv,
    "pkexec"sv,
    "runuser"sv,
    "setpriv"sv,
    // The desktop session: init, display managers, session managers, shells, window managers
    // and compositors, the session bus, the X servers. Ending any of these ends the session.
    "init"sv,
    "gdm"sv,
    "gdm3"sv,
    "gdm-session-worker"sv,
    "gdm-wayland-session"sv,
    "gdm-x-session"sv,
    "sddm"sv,
    "sddm-helper"sv,
    "lightdm"sv,
    "xinit"sv,
    "startx"sv,
    "gnome-session"sv,
    "gnome-session-binary"sv,
    "gnome-session-ctl"sv,
    "gnome-shell"sv,
    "plasmashell"sv,
    "ksmserver"sv,
    "plasma_session"sv,
    "startplasma-x11"sv,
    "startplasma-wayland"sv,
    "kwin_x11"sv,
    "kwin_wayland"sv,
    "kwin_wayland_wrapper"sv,
    "xfce4-session"sv,
    "xfwm4"sv,
    "mate-session"sv,
    "marco"sv,
    "cinnamon"sv,
    "cinnamon-session"sv,
    "cinnamon-session-binary"sv,
    "budgie-wm"sv,
    "lxsession"sv,
    "lxqt-session"sv,
    "dbus-daemon"sv,
    "dbus-broker"sv,
    "dbus-broker-launch"sv,
    "Xorg"sv,
    "Xwayland"sv,
    "sway"sv,
    "weston"sv,
    "mutter"sv,
    "labwc"sv,
    "Hyprland"sv,
    "hyprland"sv,
    "wayfire"sv,
    "river"sv,
    "niri"sv,
    "cage"sv,
    "gamescope"sv,
    "openbox"sv,
    "fluxbox"sv,
    "icewm"sv,
    "i3"sv,
    "bspwm"sv,
    "awesome"sv,
    "dwm"sv,
    "qtile"sv,
    "enlightenment"sv,
};

// Interpreters whose script names the program: python3.11, perl5.36 and ruby3.1 included.
bool isInterpreter(std::string_view name) {
    static constexpr std::string_view versioned[] = {"python", "pypy", "perl", "ruby", "lua"};
    for (std::string_view base : versioned) {
        if (!name.starts_with(base)) continue;
        std::string_view version = name.substr(base.size());
        if (std::all_of(version.begin(), version.end(),
                        [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
            return true;
    }
    static constexpr std::string_view plain[] = {
        "node", "nodejs", "gjs", "gjs-console", "tclsh", "wish", "sh",
        "dash", "bash",   "zsh", "ksh",         "mksh",  "fish",
    };
    return std::find(std::begin(plain), std::end(plain), name) != std::end(plain);
}

// The first argument after argv[0] that is not an option. Options that take the next word
// as their value skip it; a command string has no script.
std::string_view scriptAfterInterpreter(const std::vector<std::string_view>& argv) {
    static constexpr std::string_view withValue[] = {
        "-W",       "-X",       "--check-hash-based-pycs", "-r", "--require",
        "--import", "--loader", "--experimental-loader",   "-o", "+o",
    };
    static constexpr std::string_view commandString[] = {"-c", "-e",     "-E",
                                                         "-p", "--eval", "--print"};
    for (std::size_t i = 1; i < argv.size(); ++i) {
        std::string_view word = argv[i];
        if (word == "--")
            return i + 1 < argv.size() ? programName(argv[i + 1]) : std::string_view{};
        if (word == "-m") return i + 1 < argv.size() ? argv[i + 1] : std::string_view{};
        if (std::find(std::begin(commandString), std::end(commandString), word) !=
            std::end(commandString))
            return {};
        if (std::find(std::begin(withValue), std::end(withValue), word) != std::end(withValue)) {
            ++i;
            continue;
        }
        if (word.starts_with('-') || word.starts_with('+')) continue;
        return programName(word);
    }
    return {};
}

// argv[0] as a retitled server writes it, one word or several: "sshd: me@pts/0" is sshd.
std::string_view argv0Name(const std::vector<std::string_view>& argv) {
    if (argv.empty()) return {};
    std::string_view first = argv.front();
    first = first.substr(0, first.find(' '));
    if (first.size() > 1 && first.back() == ':') first.remove_suffix(1);
    return programName(first);
}

}  // namespace

std::string_view programName(std::string_view path) {
    // /proc/PID/exe of a program whose file was replaced reads "… (deleted)".
    constexpr auto deleted = " (deleted)"sv;
    if (path.size() > deleted.size() && path.ends_with(deleted)) path.remove_suffix(deleted.size());
    if (auto slash = path.rfind('/'); slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    if (path.starts_with('-')) path.remove_prefix(1);
    return path;
}

bool isHostName(std::string_view name) {
    if (name == "systemd" || name.starts_with("systemd-")) return true;
    return std::find(hosts.begin(), hosts.end(), name) != hosts.end();
}

std::string_view scriptName(const std::vector<std::string_view>& argv) {
    if (!isInterpreter(argv0Name(argv))) return {};
    return scriptAfterInterpreter(argv);
}

std::string_view hostName(std::string_view program, const std::vector<std::string_view>& argv) {
    const std::string_view first = argv0Name(argv);
    if (isHostName(program)) return program;
    if (isHostName(first)) return first;
    if (!isInterpreter(program) && !isInterpreter(first)) return {};
    const std::string_view script = scriptAfterInterpreter(argv);
    return isHostName(script) ? script : std::string_view{};
}

bool isSessionHost(std::string_view program, const std::vector<std::string_view>& argv) {
    return !hostName(program, argv).empty();
}

}  // namespace vorlent::SessionHosts
