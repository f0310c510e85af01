#include "vorlent/KillCore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "StrayProcess.h"

extern char** environ;

namespace vorlent {
namespace {

using namespace std::chrono_literals;
using KillCore::KillOutcome;
using testing::StrayOptions;
using testing::StrayProcess;
namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// No PID reaches INT_MAX: the kernel's limit is 2^22.
constexpr Pid unusedPID = INT_MAX;

ProcessItem itemFor(Pid pid, ProcessKind kind = ProcessKind::vitest) {
    ProcessItem item;
    item.pid = pid;
    item.command = "node vitest";
    item.kind = kind;
    item.startTime = KillCore::startTime(pid);
    return item;
}

StrayProcess startStray(bool ignoreTerm = false) {
    StrayOptions options;
    options.argv = {"node", "/tmp/project/node_modules/.bin/vitest"};
    options.ignoreTerm = ignoreTerm;
    return StrayProcess::start(options);
}

TEST(KillCoreStartTime, ParsesFieldTwentyTwoAfterTheLastParenthesis) {
    // Field 22 is 12345 ticks; the command name holds spaces and a ')'.
    const std::string tail = " S 1 2 3 0 -1 4194560 1 0 0 0 5 6 0 0 20 0 1 0 12345 1000 50 ";
    struct Case {
        std::string line;
        long hz;
        std::optional<ProcStartTime> expected;
    };
    const Case cases[] = {
        {"42 (node)" + tail, 100, ProcStartTime{123, 450000}},
        {"42 (we) ird (name)" + tail, 100, ProcStartTime{123, 450000}},
        {"42 (node)" + tail, 1000, ProcStartTime{12, 345000}},
        {"42 (node)" + tail, 0, std::nullopt},
        {"42 (node) S 1 2 3", 100, std::nullopt},  // truncated
        {"42 node" + tail, 100, std::nullopt},     // no ')'
        {"42 (node) S 1 2 3 0 -1 4194560 1 0 0 0 5 6 0 0 20 0 1 0 12x45 1000", 100, std::nullopt},
        {"", 100, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KillCore::parseStatStartTime(c.line, c.hz), c.expected) << c.line;
}

TEST(KillCoreStartTime, LiveProcessIsStableAndAMissingPIDHasNone) {
    auto self = KillCore::startTime(::getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(KillCore::startTime(::getpid()), self);
    EXPECT_EQ(KillCore::startTime(unusedPID), std::nullopt);

    // A process started later has a later start time.
    auto stray = startStray();
    auto later = KillCore::startTime(stray.pid());
    ASSERT_TRUE(later.has_value());
    EXPECT_GE(later->sec * 1000000 + later->usec, self->sec * 1000000 + self->usec);
}

TEST(KillCoreGuards, FollowTheirTables) {
    const ProcStartTime a{100, 5}, sameSecond{100, 6};
    const std::optional<ProcStartTime> none;
    EXPECT_TRUE(KillCore::shouldSendSIGTERM(none, none));
    EXPECT_TRUE(KillCore::shouldSendSIGTERM(none, a));
    EXPECT_FALSE(KillCore::shouldSendSIGTERM(a, none));
    EXPECT_TRUE(KillCore::shouldSendSIGTERM(a, a));
    EXPECT_FALSE(KillCore::shouldSendSIGTERM(a, sameSecond));

    EXPECT_FALSE(KillCore::shouldEscalateToSIGKILL(none, none));
    EXPECT_FALSE(KillCore::shouldEscalateToSIGKILL(none, a));
    EXPECT_FALSE(KillCore::shouldEscalateToSIGKILL(a, none));
    EXPECT_TRUE(KillCore::shouldEscalateToSIGKILL(a, a));
    EXPECT_FALSE(KillCore::shouldEscalateToSIGKILL(a, sameSecond));
}

TEST(KillCoreSignals, MismatchedStartTimeSendsNothing) {
    auto stray = startStray();
    auto item = itemFor(stray.pid());
    ASSERT_TRUE(item.startTime);
    item.startTime->usec += 1;  // as if the PID had been handed to a newer process
    auto start = Clock::now();
    EXPECT_EQ(KillCore::kill(item, {}), KillOutcome::notKilled);
    EXPECT_LT(secondsSince(start), 1.0);  // refused at once, no grace period
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(StrayProcess::isAlive(stray.pid()));
}

TEST(KillCoreSignals, MatchingStartTimeEndsTheProcessWithSIGTERM) {
    auto stray = startStray();
    auto start = Clock::now();
    EXPECT_EQ(KillCore::kill(itemFor(stray.pid()), {}), KillOutcome::confirmed);
    EXPECT_GE(secondsSince(start), KillCore::gracePeriod);  // waits the whole period
    EXPECT_FALSE(StrayProcess::isAlive(stray.pid()));
}

TEST(KillCoreSignals, AbsentExpectedStartTimeStillSignals) {
    auto stray = startStray();
    EXPECT_EQ(KillCore::killPosix(stray.pid(), std::nullopt), KillOutcome::confirmed);
    EXPECT_TRUE(StrayProcess::waitForExit(stray.pid(), 1.0));
}

TEST(KillCoreSignals, IgnoredSIGTERMEscalatesToSIGKILLAfterTheGracePeriod) {
    auto stray = startStray(/*ignoreTerm=*/true);
    auto item = itemFor(stray.pid());
    std::thread killer([&] { EXPECT_EQ(KillCore::kill(item, {}), KillOutcome::confirmed); });
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(StrayProcess::isAlive(stray.pid())) << "SIGKILL came before the grace period";
    killer.join();
    EXPECT_TRUE(StrayProcess::waitForExit(stray.pid(), 1.0));
}

TEST(KillCoreSignals, VanishedProcess) {
    // With an expected start time: refused, nothing to wait for.
    EXPECT_EQ(KillCore::killPosix(unusedPID, ProcStartTime{1, 2}), KillOutcome::notKilled);
    // Without one: the failed SIGTERM is ignored and the outcome is confirmed.
    EXPECT_EQ(KillCore::killPosix(unusedPID, std::nullopt), KillOutcome::confirmed);
}

TEST(KillCoreSignals, ProcessOfAnotherUserIsNotKilled) {
    if (::geteuid() != 0) {
        // Unprivileged: init belongs to root and refuses our signals.
        EXPECT_EQ(KillCore::killPosix(1, KillCore::startTime(1)), KillOutcome::notKilled);
        return;
    }
    // As root: signal a root-owned stray from a child that has become nobody.
    auto stray = startStray();
    auto expected = KillCore::startTime(stray.pid());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        ::_exit(KillCore::killPosix(stray.pid(), expected) == KillOutcome::notKilled ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not drop privileges to nobody";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "expected notKilled";
    EXPECT_TRUE(StrayProcess::isAlive(stray.pid()));
}

TEST(KillCoreSignals, NonDockerItemInTheOwnerMapIsSignalled) {
    auto stray = startStray();
    auto item = itemFor(stray.pid(), ProcessKind::node);
    EXPECT_EQ(KillCore::kill(item, {{stray.pid(), "web"}}), KillOutcome::confirmed);
    EXPECT_FALSE(StrayProcess::isAlive(stray.pid()));
}

// A real `npm run dev` whose script starts a stand-in server: npm runs it through `sh -c`,
// which does not pass SIGTERM on, so ending npm alone would leave the server running.
TEST(KillCoreWrapper, EndingNpmEndsTheServerItStarted) {
    if (::access("/usr/bin/npm", X_OK) != 0) GTEST_SKIP() << "npm is not installed";
    fs::path dir = fs::temp_directory_path() / ("vorlent-npm-" + std::to_string(::getpid()));
    fs::create_directories(dir / "home");
    {
        std::ofstream pkg(dir / "package.json");
        pkg << R"({"name": "standin", "version": "1.0.0", "scripts": {"dev": ")"
            << StrayProcess::helperPath() << R"( -- node server.js"}})";
    }
    std::string home = "HOME=" + (dir / "home").string();
    std::string cache = "npm_config_cache=" + (dir / "cache").string();
    std::vector<std::string> env{home,
                                 cache,
                                 "PATH=/usr/bin:/bin",
                                 "npm_config_offline=true",
                                 "npm_config_update_notifier=false",
                                 "npm_config_fund=false",
                                 "npm_config_audit=false"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{"/usr/bin/npm", "run", "dev"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t npm = -1;
    ASSERT_EQ(::posix_spawn(&npm, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);

    // The stand-in prints pid=N and then "ready" once it serves.
    std::string text;
    Pid server = -1;
    char buf[512];
    auto deadline = Clock::now() + 30s;
    while (text.find("ready") == std::string::npos && Clock::now() < deadline) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (auto at = text.find("pid="); at != std::string::npos)
        server = std::stoi(text.substr(at + 4));
    ASSERT_GT(server, 0) << text;
    ASSERT_TRUE(StrayProcess::isAlive(server));

    ProcessItem item;
    item.pid = npm;
    item.command = "node vite";  // a folded item carries the server's command
    item.kind = ProcessKind::vite;
    item.startTime = KillCore::startTime(npm);
    EXPECT_EQ(KillCore::kill(item, {}), KillOutcome::confirmed);

    EXPECT_TRUE(StrayProcess::waitForExit(npm, 2.0));
    EXPECT_TRUE(StrayProcess::waitForExit(server, 2.0)) << "the server outlived its npm";
    ::kill(server, SIGKILL);
    ::kill(npm, SIGKILL);
    ::waitpid(npm, nullptr, 0);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vorlent
