/*
 * Checks how SessionHosts tells programs that host a session, such as terminals, multiplexers and
 * login daemons, from ordinary ones. The tests build on each other: first the bare name that a
 * path or argv[0] yields, then whether a bare name is a host's, and last which host, if any, a
 * whole process is, given its executable's name and its arguments.
 */
#include "vorlent/SessionHosts.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vorlent {
namespace {

// Besides the directory, two decorations are dropped: the dash that a login shell has in argv[0],
// and the " (deleted)" that Linux appends to the path of a removed executable. An empty input or a
// bare "/" gives an empty name.
TEST(SessionHosts, ProgramNameIsTheBaseNameOfTheExecutableOrArgv0) {
    struct Case {
        const char* input;
        const char* program;
    };
    const Case cases[] = {
        {"/usr/bin/tmux", "tmux"},
        {"tmux", "tmux"},
        {"-bash", "bash"},
        {"/usr/bin/screen (deleted)", "screen"},
        {"/usr/lib/gnome-terminal/gnome-terminal-server", "gnome-terminal-server"},
        {"", ""},
        {"/", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(SessionHosts::programName(c.input), c.program) << c.input;
}

// The whole name must match, case included: "st" is a host but "stx" is not, and "tmux" is one but
// "Tmux" is not. An empty name is no host, so an unreadable executable does not count as one by
// itself.
TEST(SessionHosts, OnlyExactHostNamesCount) {
    for (const char* host : {"tmux",
                             "tmate",
                             "SCREEN",
                             "screen",
                             "dvtm",
                             "script",
                             "xterm",
                             "kgx",
                             "ptyxis",
                             "qterminal",
                             "mate-terminal",
                             "ghostty",
                             "sshd",
                             "sshd-session",
                             "sudo",
                             "setpriv",
                             "wezterm-gui",
                             "st",
                             "mosh-server",
                             "systemd",
                             "systemd-nspawn",
                             "gdm-session-worker",
                             "gnome-session-binary",
                             "gnome-shell",
                             "plasmashell",
                             "kwin_wayland",
                             "dbus-daemon",
                             "dbus-broker",
                             "Xorg",
                             "Xwayland",
                             "sway",
                             "Hyprland"})
        EXPECT_TRUE(SessionHosts::isHostName(host)) << host;
    // Look-alikes are judged by their command line as any other program.
    for (const char* other :
         {"node", "tmux-helper", "pytest", "sh", "bash", "python3", "stx", "Tmux", "systemdx", ""})
        EXPECT_FALSE(SessionHosts::isHostName(other)) << other;
}

// A host is known by its program, by its argv[0], or by the script an interpreter runs:
// terminator's executable is python3.
TEST(SessionHosts, HostsAreKnownByProgramArgv0OrScript) {
    using Argv = std::vector<std::string_view>;
    struct Case {
        std::string_view program;
        Argv argv;
        std::string_view host;  // empty: none
    };
    // An interpreter's script is the first argument left after its options, and an option's value
    // has to be skipped with it: in "python3 -u -W ignore /usr/bin/guake", taking "ignore" for the
    // script would miss guake. A module after -m counts as the script, while -c and -e mean there
    // is none.
    const Case cases[] = {
        {"tmux", {"tmux", "new", "-d", "pytest"}, "tmux"},
        {"", {"sshd: me@pts/0"}, "sshd"},             // executable unreadable, retitled
        {"", {"sshd:", "me@pts/0"}, "sshd"},          // the same as the listing splits it
        {"sleep", {"systemd", "--user"}, "systemd"},  // argv[0] names it
        {"python3.11", {"/usr/bin/python3", "/usr/bin/terminator"}, "terminator"},
        {"python3", {"python3", "-u", "-W", "ignore", "/usr/bin/guake"}, "guake"},
        {"python3", {"python3", "-m", "terminator"}, "terminator"},
        {"perl", {"/usr/bin/perl", "-w", "/usr/local/bin/tmate"}, "tmate"},
        {"node", {"node", "--require", "x.js", "/opt/rio"}, "rio"},
        {"bash", {"/bin/sh", "/usr/bin/startplasma-x11"}, "startplasma-x11"},
        {"python3", {"python3", "--", "/usr/bin/terminator"}, "terminator"},
        // What the script is given, or runs as a command string, is no program of its own.
        {"python3", {"python3", "-c", "import terminator"}, ""},
        {"python3", {"python3", "-m", "pytest", "tmux"}, ""},
        {"node", {"node", "server.js", "ghostty"}, ""},
        {"bash", {"bash", "-c", "tmux new -d"}, ""},
        {"node", {"node", "-e", "x", "/usr/bin/terminator"}, ""},
        // Not an interpreter: its arguments name nothing.
        {"vim", {"vim", "/usr/bin/terminator"}, ""},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        std::string text(c.program);
        for (auto a : c.argv) (text += " ") += a;
        EXPECT_EQ(SessionHosts::hostName(c.program, c.argv), c.host) << text;
        // Both calls must agree: a process is a session host exactly when a host name was found
        // for it.
        EXPECT_EQ(SessionHosts::isSessionHost(c.program, c.argv), !c.host.empty()) << text;
    }
}

}  // namespace
}  // namespace vorlent
