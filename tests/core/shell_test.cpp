#include "vorlent/Shell.h"

#include "StrayProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vorlent {
namespace {

using namespace std::chrono_literals;

Shell::Result sh(const std::string& script, std::chrono::milliseconds deadline = 10s) {
    return Shell::run("/bin/sh", {"-c", script}, deadline);
}

TEST(Shell, ReturnsOutputAndExitStatus) {
    EXPECT_EQ(sh("printf 'hello\\nworld'"), (Shell::Result{"hello\nworld", ""}));
    EXPECT_EQ(sh("printf partial; exit 1"),
              (Shell::Result{"partial", "/bin/sh exited with status 1"}));
    EXPECT_EQ(sh("kill -9 $$"), (Shell::Result{"", "/bin/sh was ended by signal 9"}));
    // stderr is discarded, never mixed into the output.
    EXPECT_EQ(sh("echo out; echo err >&2"), (Shell::Result{"out\n", ""}));
}

TEST(Shell, ArgumentsArePassedVerbatimWithoutAShell) {
    auto r = Shell::run("/bin/echo", {"$HOME", "a b", "*"});
    EXPECT_EQ(r, (Shell::Result{"$HOME a b *\n", ""}));
}

TEST(Shell, EnvironmentOverridesReplaceOursAndKeepTheRest) {
    ::setenv("LC_ALL", "C", 1);
    ::setenv("VORLENT_SHELL_TEST", "kept", 1);
    auto r = Shell::run("/bin/sh", {"-c", "env | grep -E '^(LC_ALL|VORLENT_SHELL_TEST)=' | sort"},
                        Shell::parseableOutput);
    EXPECT_EQ(r, (Shell::Result{"LC_ALL=C.UTF-8\nVORLENT_SHELL_TEST=kept\n", ""}));
    // Without overrides the child has ours unchanged.
    EXPECT_EQ(sh("printf %s \"$LC_ALL\""), (Shell::Result{"C", ""}));
    ::unsetenv("LC_ALL");
    ::unsetenv("VORLENT_SHELL_TEST");
}

TEST(Shell, LaunchFailureGivesEmptyAndWhy) {
    struct Case {
        std::string executable;
        const char* what;
    };
    const Case cases[] = {
        {"/nonexistent/tool", "missing"},
        {"/etc/hostname", "not executable"},
        {"sh", "a bare name: no search path"},
    };
    for (const auto& c : cases) {
        const auto r = Shell::run(c.executable, {"-c", "echo x"});
        EXPECT_EQ(r.value, "") << c.what;
        EXPECT_EQ(r.error.rfind(c.executable + " cannot be started: ", 0), 0u)
            << c.what << ": " << r.error;
    }
}

// A tool that writes without end is stopped at the cap like one that runs past its deadline:
// its whole group is killed and reaped, what it wrote up to the cap is kept, and the run failed.
TEST(Shell, OutputPastTheCapEndsTheGroup) {
    struct Case {
        const char* name;
        std::string executable;
        std::vector<std::string> args;
        std::size_t cap;
    };
    const std::vector<Case> cases = {
        {"yes", "/usr/bin/yes", {}, 1 << 20},
        {"a shell that forks a writer", "/bin/sh", {"-c", "yes & wait"}, 256 * 1024},
        {"the default cap", "/usr/bin/yes", {"0123456789abcdef"}, Shell::defaultOutputCap},
    };
    for (const auto& c : cases) {
        auto r = Shell::run(c.executable, c.args, 60s, c.cap);
        EXPECT_TRUE(r.failed()) << c.name;
        EXPECT_EQ(r.value.size(), c.cap) << c.name;
    }
    // At exactly the cap nothing is lost.
    auto exact = Shell::run("/bin/sh", {"-c", "head -c 1000 /dev/zero | tr '\\0' x"}, 10s, 1000);
    EXPECT_FALSE(exact.failed());
    EXPECT_EQ(exact.value, std::string(1000, 'x'));
    // No writer survives in the group.
    EXPECT_EQ(sh("pgrep -x yes -P $$ >/dev/null; echo $?").value, "1\n");
}

TEST(Shell, ReadsOutputLargerThanThePipeBuffer) {
    // 2 MiB: the child would block on a full pipe if we waited for it before reading.
    auto r = sh("head -c 2097152 /dev/zero | tr '\\0' x");
    EXPECT_FALSE(r.failed());
    ASSERT_EQ(r.value.size(), 2097152u);
    EXPECT_EQ(r.value.find_first_not_of('x'), std::string::npos);
}

TEST(Shell, InvalidUtf8IsDecodedLenientlyNotBlanked) {
    auto r = sh("printf 'ok \\377 line\\n'");
    EXPECT_FALSE(r.failed());
    EXPECT_EQ(r.value, "ok \xEF\xBF\xBD line\n");
}

TEST(Shell, DeadlineKillsTheWholeProcessGroup) {
    // The child prints its grandchild's PID and then hangs, keeping the pipe open.
    const auto started = std::chrono::steady_clock::now();
    auto r = sh("sleep 300 & echo $!; wait", 300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(r.failed());
    EXPECT_LT(took, 5s);
    pid_t grandchild = 0;
    ASSERT_NO_THROW(grandchild = std::stoi(r.value)) << r.value;
    ASSERT_GT(grandchild, 1);
    // Killed with the group; whoever adopts it may reap it late, so a zombie counts as gone.
    EXPECT_TRUE(testing::StrayProcess::waitForExit(grandchild, 5.0));
}

TEST(Shell, DeadlineAlsoCoversAChildThatClosedItsOutput) {
    auto r = sh("echo early; exec >&-; sleep 300", 300ms);
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.value, "early\n");
}

TEST(Shell, ChildInheritsNoDescriptorBeyondStandardOnes) {
    // A descriptor of ours without close-on-exec must still not reach the child.
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);
    // ls runs as the shell's child and lists the shell's descriptors, not its own.
    auto r = sh("ls /proc/$$/fd");
    ::close(leaky[0]);
    ::close(leaky[1]);
    ASSERT_FALSE(r.failed());
    std::string line;
    for (char c : r.value) {
        if (c != '\n') {
            line += c;
            continue;
        }
        EXPECT_TRUE(line == "0" || line == "1" || line == "2") << "leaked fd " << line;
        line.clear();
    }
}

TEST(Shell, ChildStartsWithDefaultSignalsAndItsOwnGroup) {
    // Ignore SIGTERM and block SIGUSR1 here; the child must see neither.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &previous);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    auto r =
        sh("grep -E '^(SigIgn|SigBlk)' /proc/self/status; echo pgrp $(cut -d' ' -f5 /proc/$$/stat) "
           "$$");
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGTERM, &previous, nullptr);

    ASSERT_FALSE(r.failed());
    EXPECT_NE(r.value.find("SigBlk:\t0000000000000000"), std::string::npos) << r.value;
    // sh itself ignores nothing by default once dispositions are reset; SIGTERM is bit 15.
    const auto ign = r.value.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    const unsigned long long mask = std::stoull(r.value.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGTERM - 1)), 0u) << r.value;
    // The child leads its own process group, so a deadline kill reaches all it started.
    const auto pg = r.value.find("pgrp ");
    ASSERT_NE(pg, std::string::npos);
    std::string ids = r.value.substr(pg + 5);
    ids.erase(ids.find_last_not_of('\n') + 1);
    const auto space = ids.find(' ');
    ASSERT_NE(space, std::string::npos);
    EXPECT_EQ(ids.substr(0, space), ids.substr(space + 1)) << r.value;
}

}  // namespace
}  // namespace vorlent
