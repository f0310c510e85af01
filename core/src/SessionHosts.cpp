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
    "screen"sv,
    "SCREEN"sv,
    "dtach"sv,
    "abduco"sv,
    "zellij"sv,
    "script"sv,
    // Terminal emulators and the servers behind them.
    "xterm"sv,
    "uxterm"sv,
    "urxvt"sv,
    "urxvtd"sv,
    "gnome-terminal-server"sv,
    "konsole"sv,
    "kitty"sv,
    "alacritty"sv,
    "wezterm"sv,
    "wezterm-gui"sv,
    "wezterm-mux-server"sv,
    "foot"sv,
    "tilix"sv,
    "terminator"sv,
    "xfce4-terminal"sv,
    "lxterminal"sv,
    "sakura"sv,
    "st"sv,
    // Remote shells.
    "sshd"sv,
    "ssh"sv,
    "mosh-server"sv,
    // Login and privilege programs.
    "login"sv,
    "su"sv,
    "sudo"sv,
    "doas"sv,
    "runuser"sv,
    "setpriv"sv,
};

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

bool isSessionHost(std::string_view program) {
    return std::find(hosts.begin(), hosts.end(), program) != hosts.end();
}

}  // namespace vorlent::SessionHosts
