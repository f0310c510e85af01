#include "vorlent/SessionHosts.h"

#include <gtest/gtest.h>

namespace vorlent {
namespace {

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

TEST(SessionHosts, OnlyExactHostNamesCount) {
    for (const char* host : {"tmux", "SCREEN", "screen", "script", "xterm", "sshd", "sudo",
                             "setpriv", "wezterm-gui", "st", "mosh-server"})
        EXPECT_TRUE(SessionHosts::isSessionHost(host)) << host;
    // Look-alikes are judged by their command line as any other program.
    for (const char* other :
         {"node", "tmux-helper", "pytest", "sh", "bash", "systemd", "stx", "Tmux", ""})
        EXPECT_FALSE(SessionHosts::isSessionHost(other)) << other;
}

}  // namespace
}  // namespace vorlent
