#include "Users.h"
#include "vorlent/Kill.h"
#include "vorlent/ProcReader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "StrayProcess.h"
#include "UniqueName.h"
#include "vorlent/CustomRule.h"
#include "vorlent/KillClaim.h"

extern char** environ;

namespace vorlent {
namespace {

using namespace std::chrono_literals;
using Kill::KillOutcome;
using testing::StrayOptions;
using testing::StrayProcess;
namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// No PID reaches INT_MAX: the kernel's limit is 2^22.
constexpr Pid unusedPID = INT_MAX;

std::string executableOf(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// A row as the scan lists it: with the start time and the executable it reads.
ProcessItem itemFor(Pid pid, ProcessKind kind = ProcessKind::vitest) {
    ProcessItem item;
    item.pid = pid;
    item.command = "node vitest";
    item.kind = kind;
    item.startTime = ProcReader::startTime(pid);
    item.executable = executableOf(pid);
    return item;
}

// A grace period short enough that a test whose process ignores SIGTERM does not wait long
// for its SIGKILL.
constexpr double shortGrace = 0.3;

// The kill of a list holding only this item.
Kill::KillResult killOne(const ProcessItem& item, double grace = Kill::gracePeriod) {
    auto results = Kill::killAll({item}, {}, nullptr, {}, grace);
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? Kill::KillResult{} : results.front();
}

KillOutcome end(const ProcessItem& item, double grace = Kill::gracePeriod) {
    return killOne(item, grace).outcome;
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
        std::optional<ProcStartTime> expected;
    };
    const Case cases[] = {
        {"42 (node)" + tail, ProcStartTime{12345}},
        {"42 (we) ird (name)" + tail, ProcStartTime{12345}},
        {"42 (node) S 1 2 3", std::nullopt},  // truncated
        {"42 node" + tail, std::nullopt},     // no ')'
        {"42 (node) S 1 2 3 0 -1 4194560 1 0 0 0 5 6 0 0 20 0 1 0 12x45 1000", std::nullopt},
        {"", std::nullopt},
        // The parent names the process as much as the start time does.
        {"42 (node) S x 2 3 0 -1 4194560 1 0 0 0 5 6 0 0 20 0 1 0 12345 1000 50", std::nullopt},
        // Cut off before the resident set size, the last field the reader needs.
        {"42 (node) S 1 2 3 0 -1 4194560 1 0 0 0 5 6 0 0 20 0 1 0 12345 1000", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProcReader::parseStatStartTime(c.line), c.expected) << c.line;
}

TEST(KillCoreStartTime, LiveProcessIsStableAndAMissingPIDHasNone) {
    auto self = ProcReader::startTime(::getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(ProcReader::startTime(::getpid()), self);
    EXPECT_EQ(ProcReader::startTime(unusedPID), std::nullopt);

    // A process started later has a later start time.
    auto stray = startStray();
    auto later = ProcReader::startTime(stray.pid());
    ASSERT_TRUE(later.has_value());
    EXPECT_GE(*later, *self);
}

TEST(KillCoreGuards, FollowTheirTables) {
    const ProcStartTime a{10005}, sameSecond{10006};
    const std::optional<ProcStartTime> none;
    EXPECT_FALSE(Kill::shouldSendSIGTERM(none, none));
    EXPECT_FALSE(Kill::shouldSendSIGTERM(none, a));
    EXPECT_FALSE(Kill::shouldSendSIGTERM(a, none));
    EXPECT_TRUE(Kill::shouldSendSIGTERM(a, a));
    EXPECT_FALSE(Kill::shouldSendSIGTERM(a, sameSecond));

    EXPECT_FALSE(Kill::shouldEscalateToSIGKILL(none, none));
    EXPECT_FALSE(Kill::shouldEscalateToSIGKILL(none, a));
    EXPECT_FALSE(Kill::shouldEscalateToSIGKILL(a, none));
    EXPECT_TRUE(Kill::shouldEscalateToSIGKILL(a, a));
    EXPECT_FALSE(Kill::shouldEscalateToSIGKILL(a, sameSecond));
}

TEST(KillCoreSignals, MismatchedStartTimeSendsNothing) {
    auto stray = startStray();
    auto item = itemFor(stray.pid());
    ASSERT_TRUE(item.startTime);
    item.startTime->ticks += 1;  // as if the PID had been handed to a newer process
    auto start = Clock::now();
    EXPECT_EQ(killOne(item),
              (Kill::KillResult{KillOutcome::notKilled,
                                "PID " + std::to_string(stray.pid()) + " is now another process"}));
    EXPECT_LT(secondsSince(start), 1.0);  // refused at once, no grace period
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(StrayProcess::isAlive(stray.pid()));
}

TEST(KillCoreSignals, MatchingStartTimeEndsTheProcessWithSIGTERM) {
    auto stray = startStray();
    EXPECT_EQ(killOne(itemFor(stray.pid())), (Kill::KillResult{KillOutcome::confirmed, ""}));
    EXPECT_FALSE(StrayProcess::isAlive(stray.pid()));
}

TEST(KillCoreSignals, IgnoredSIGTERMEscalatesToSIGKILLAfterTheGracePeriod) {
    auto stray = startStray(/*ignoreTerm=*/true);
    auto item = itemFor(stray.pid());
    // It ignores SIGTERM, so it can have gone only through the SIGKILL: the kill confirms it
    // no sooner than the grace period.
    auto start = Clock::now();
    EXPECT_EQ(end(item, shortGrace), KillOutcome::confirmed);
    EXPECT_GE(secondsSince(start), shortGrace) << "SIGKILL came before the grace period";
    EXPECT_FALSE(StrayProcess::isAlive(stray.pid()));
}

TEST(KillCoreSignals, VanishedProcessIsGoneButNotEndedHere) {
    // Nothing was signalled, so nothing may be logged; but it is not running either.
    ProcessItem vanished;
    vanished.pid = unusedPID;
    vanished.startTime = ProcStartTime{102};
    EXPECT_EQ(end(vanished), KillOutcome::endedElsewhere);
}

// A real `npm run dev` whose script starts a stand-in server: npm runs it through `sh -c`,
// which does not pass SIGTERM on, so ending npm alone would leave the server running.
TEST(KillCoreWrapper, EndingNpmEndsTheServerItStarted) {
    if (::access("/usr/bin/npm", X_OK) != 0) GTEST_SKIP() << "npm is not installed";
    fs::path dir = fs::temp_directory_path() / testing::uniqueName("vorlent-npm-");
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
    item.ownKind = ProcessKind::npm;  // while its own process is npm
    item.startTime = ProcReader::startTime(npm);
    item.executable = executableOf(npm);
    EXPECT_EQ(end(item), KillOutcome::confirmed);

    EXPECT_TRUE(StrayProcess::waitForExit(npm, 2.0));
    EXPECT_TRUE(StrayProcess::waitForExit(server, 2.0)) << "the server outlived its npm";
    ::kill(server, SIGKILL);
    ::kill(npm, SIGKILL);
    ::waitpid(npm, nullptr, 0);
    fs::remove_all(dir);
}

// A private runtime folder for the claim files, as the session provides one.
class RuntimeDir {
  public:
    RuntimeDir() {
        std::string pattern = (fs::temp_directory_path() / "vorlent-runtime-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());  // mode 0700
        if (const char* old = ::getenv("XDG_RUNTIME_DIR")) old_ = old;
        ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~RuntimeDir() {
        if (old_)
            ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path claims() const { return path_ / "vorlent"; }

  private:
    fs::path path_;
    std::optional<std::string> old_;
};

// Waits (bounded) for a child of ours to become a zombie.
bool waitForZombie(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(KillCoreList, OneCallEndsEachKindOfProcessWithItsOwnOutcome) {
    RuntimeDir runtime;
    auto quick = startStray();
    auto stubborn = startStray(/*ignoreTerm=*/true);
    auto guarded = startStray();
    pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) ::_exit(0);
    ASSERT_TRUE(waitForZombie(zombie));

    auto mismatched = itemFor(guarded.pid());
    mismatched.startTime->ticks += 1;
    ProcessItem vanished;
    vanished.pid = unusedPID;
    vanished.startTime = ProcStartTime{102};
    const std::vector<ProcessItem> items{
        itemFor(quick.pid()), itemFor(stubborn.pid()), mismatched, itemFor(zombie), vanished,
        itemFor(quick.pid())};
    std::vector<KillOutcome> outcomes;
    for (const auto& result : Kill::killAll(items, {}, nullptr, {}, shortGrace))
        outcomes.push_back(result.outcome);
    ::waitpid(zombie, nullptr, 0);

    ASSERT_EQ(outcomes.size(), items.size());
    EXPECT_EQ(outcomes[0], KillOutcome::confirmed);
    EXPECT_EQ(outcomes[1], KillOutcome::confirmed) << "SIGKILL ends what ignores SIGTERM";
    EXPECT_EQ(outcomes[2], KillOutcome::notKilled) << "another instance holds the PID";
    EXPECT_TRUE(Kill::isEnded(outcomes[3])) << "a zombie is gone";
    EXPECT_EQ(outcomes[4], KillOutcome::endedElsewhere);
    EXPECT_EQ(outcomes[5], KillOutcome::confirmed) << "listed twice, one process";
    EXPECT_FALSE(StrayProcess::isAlive(quick.pid()));
    EXPECT_FALSE(StrayProcess::isAlive(stubborn.pid()));
    EXPECT_TRUE(StrayProcess::isAlive(guarded.pid()));
    EXPECT_TRUE(fs::is_empty(runtime.claims())) << "every claim file is removed";
}

// PID 1 of a PID namespace gets no signal it has not asked for from inside that namespace,
// SIGKILL included: a kill from in there must not call it ended.
TEST(KillCoreList, NamespaceInitThatSurvivesSIGKILLIsNotEnded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
    pid_t outer = ::fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(77);
        pid_t init = ::fork();
        if (init < 0) ::_exit(78);
        if (init == 0) {  // PID 1 of the new namespace, with its own /proc
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("proc", "/proc", "proc", 0, nullptr) != 0)
                ::_exit(79);
            pid_t killer = ::fork();
            if (killer == 0) ::_exit(static_cast<int>(end(itemFor(1), shortGrace)));
            int status = 0;
            ::waitpid(killer, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 80);
        }
        int status = 0;
        ::waitpid(init, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 81);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no PID namespaces here";
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(KillOutcome::notKilled));
}

// With few descriptors the list goes in batches; each process is still pinned before it is
// signalled, and every one ends.
// Strays and their items, every `ignoreTermEvery`-th one ignoring SIGTERM (0: none).
struct Strays {
    std::vector<StrayProcess> processes;
    std::vector<ProcessItem> items;
};
Strays startStrays(int count, int ignoreTermEvery = 0) {
    Strays strays;
    for (int i = 0; i < count; ++i) {
        strays.processes.push_back(startStray(ignoreTermEvery > 0 && i % ignoreTermEvery == 0));
        strays.items.push_back(itemFor(strays.processes.back().pid()));
    }
    return strays;
}

int confirmedCount(const std::vector<Kill::KillResult>& results) {
    return static_cast<int>(std::count_if(results.begin(), results.end(), [](const auto& r) {
        return r.outcome == KillOutcome::confirmed;
    }));
}

// Runs `body` in a child with only the standard descriptors open and the given descriptor
// limit; its exit status (100: the limit could not be set), or -1 when it did not exit.
int exitStatusWithDescriptorLimit(rlim_t soft, rlim_t hard, const std::function<int()>& body) {
    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::close_range(3, ~0U, 0);
        rlimit limit{soft, hard};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(KillCoreList, FewDescriptorsStillEndEveryProcess) {
    constexpr int count = 40;
    const Strays strays = startStrays(count, /*ignoreTermEvery=*/10);
    // Room for a handful of processes at a time.
    EXPECT_EQ(exitStatusWithDescriptorLimit(16, 16,
                                            [&] {
                                                return confirmedCount(Kill::killAll(
                                                    strays.items, {}, nullptr, {}, shortGrace));
                                            }),
              count);
    for (const auto& stray : strays.processes) EXPECT_FALSE(StrayProcess::isAlive(stray.pid()));
}

// The raised descriptor limit stays with the program and with every program it starts later,
// so only a clean that runs short raises it; a small one leaves it as it was.
TEST(KillCoreList, OnlyACleanThatRunsShortRaisesTheDescriptorLimit) {
    rlimit given{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &given), 0);
    if (given.rlim_max < 256) GTEST_SKIP() << "hard descriptor limit " << given.rlim_max;
    enum Ends { fine = 0, smallNotEnded = 10, smallRaised, bigNotEnded, bigNotRaised };
    StrayProcess one = startStray();
    constexpr int count = 30;
    const Strays strays = startStrays(count);
    const auto softLimit = [] {
        rlimit limit{};
        return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
    };
    EXPECT_EQ(exitStatusWithDescriptorLimit(
                  24, 256,
                  [&] {
                      if (confirmedCount(Kill::killAll({itemFor(one.pid())}, {}, nullptr, {},
                                                       shortGrace)) != 1)
                          return smallNotEnded;
                      if (softLimit() != 24) return smallRaised;
                      if (confirmedCount(
                              Kill::killAll(strays.items, {}, nullptr, {}, shortGrace)) != count)
                          return bigNotEnded;
                      return softLimit() == 256 ? fine : bigNotRaised;
                  }),
              fine);
    for (const auto& stray : strays.processes) EXPECT_FALSE(StrayProcess::isAlive(stray.pid()));
}

// However few descriptors there are, a process is only reported ended when it has, and one
// that could not be read for want of descriptors is refused for that reason and left running.
TEST(KillCoreList, TooFewDescriptorsRefuseAndNeverClaimAnEnd) {
    enum Ends { confirmed = 10, tooFew, otherRefusal, otherOutcome };
    bool refusedForDescriptors = false;
    for (rlim_t most = 3; most <= 12; ++most) {
        StrayProcess stray = startStray();
        const int ends = exitStatusWithDescriptorLimit(most, most, [&] {
            auto results = Kill::killAll({itemFor(stray.pid())}, {}, nullptr, {}, shortGrace);
            if (results.size() != 1) return otherOutcome;
            if (results[0].outcome == KillOutcome::confirmed) return confirmed;
            if (results[0].outcome != KillOutcome::notKilled) return otherOutcome;
            return results[0].reason == "too few file descriptors" ? tooFew : otherRefusal;
        });
        SCOPED_TRACE("descriptor limit " + std::to_string(most));
        ASSERT_TRUE(ends == confirmed || ends == tooFew || ends == otherRefusal) << ends;
        EXPECT_EQ(StrayProcess::isAlive(stray.pid()), ends != confirmed);
        refusedForDescriptors |= ends == tooFew;
        if (most == 12) {
            EXPECT_EQ(ends, confirmed) << "room for one process ends it";
        }
    }
    EXPECT_TRUE(refusedForDescriptors) << "no limit ran out of descriptors while pinning";
}

TEST(KillClaims, OneHolderPerInstanceAndTheFileGoesWithTheClaim) {
    RuntimeDir runtime;
    auto claims = KillClaims::openIn(runtime.path());
    ASSERT_TRUE(claims.enabled());
    EXPECT_EQ(fs::status(runtime.claims()).permissions() & fs::perms::all, fs::perms::owner_all);
    const ProcStartTime start{10005};
    KillClaim first, second, other;
    EXPECT_EQ(claims.tryClaim(42, start, first), KillClaims::Result::held);
    EXPECT_EQ(claims.tryClaim(42, start, second), KillClaims::Result::lost);
    EXPECT_EQ(claims.tryClaim(42, ProcStartTime{10006}, other), KillClaims::Result::held)
        << "another instance of the same PID is another claim";
    first.release();
    EXPECT_EQ(claims.tryClaim(42, start, second), KillClaims::Result::held);
    second.release();
    other.release();
    EXPECT_TRUE(fs::is_empty(runtime.claims()));
}

TEST(KillClaims, UnsafeFoldersTurnClaimsOff) {
    RuntimeDir runtime;
    fs::create_directories(runtime.path() / "open");
    fs::permissions(runtime.path() / "open", fs::perms::all);
    fs::create_directory_symlink(runtime.path(), runtime.path() / "link");
    fs::create_directories(runtime.path() / "planted");
    fs::create_directory_symlink("/tmp", runtime.path() / "planted" / "vorlent");
    struct Case {
        std::optional<fs::path> dir;
        const char* why;
    };
    const Case cases[] = {
        {std::nullopt, "no runtime folder"},
        {fs::path("relative/dir"), "not absolute"},
        {runtime.path() / "missing", "missing"},
        {runtime.path() / "open", "open to everyone"},
        {runtime.path() / "link", "a symbolic link"},
        {runtime.path() / "planted", "its vorlent folder is a symbolic link"},
    };
    for (const auto& c : cases) {
        // With no fallback to be had either (see kill_claim_test.cpp for the fallback).
        auto claims = KillClaims::openIn(c.dir, runtime.path() / "no-fallback");
        EXPECT_FALSE(claims.enabled()) << c.why;
        KillClaim claim;
        EXPECT_EQ(claims.tryClaim(1, ProcStartTime{101}, claim), KillClaims::Result::unclaimed);
    }
    // A claim file planted as a symbolic link is not followed. The name is the one every
    // running copy looks for: the start time in seconds and microseconds since boot.
    auto claims = KillClaims::openIn(runtime.path());
    ASSERT_TRUE(claims.enabled());
    fs::create_symlink(runtime.path() / "target", runtime.claims() / "kill-7-1.0.lock");
    const ProcStartTime oneSecond{static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK))};
    KillClaim claim;
    EXPECT_EQ(claims.tryClaim(7, oneSecond, claim), KillClaims::Result::unclaimed);
    EXPECT_FALSE(fs::exists(runtime.path() / "target"));
}

// While another Vorlent holds the claim, this one sends nothing and logs nothing: it reports
// the process ended only once it is gone.
// The fallback folder is named by the uid outside the user namespace: root of a namespace
// that maps it to user 1000 uses vorlent-1000, never the real root's vorlent-0.
TEST(KillClaims, TheFallbackIsNamedByTheUidOutsideTheUserNamespace) {
    struct Case {
        const char* map;
        std::uint32_t uid;
        std::optional<std::uint32_t> outer;
    };
    const Case cases[] = {
        {"         0          0 4294967295\n", 0, 0u},          // the first namespace
        {"         0       1000          1\n", 0, 1000u},       // unshare --map-root-user
        {"         0     100000      65536\n", 1000, 101000u},  // a container's range
        {"         0       1000          1\n", 5, std::nullopt},
        {"0 1000 1\n1 200000 10\n", 3, 200002u},
        {"0 4294967295 2\n", 1, std::nullopt},  // beyond any uid
        {"0 x 1\n", 0, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(KillClaims::outerUid(c.map, c.uid), c.outer) << c.map;
}

TEST(KillClaims, TheLoserSignalsNothingAndReportsWhatTheHolderDid) {
    RuntimeDir runtime;
    auto claims = KillClaims::open();
    ASSERT_TRUE(claims.enabled());

    auto stray = startStray();
    auto item = itemFor(stray.pid());
    KillClaim held;
    ASSERT_EQ(claims.tryClaim(stray.pid(), *item.startTime, held), KillClaims::Result::held);
    EXPECT_EQ(end(item), KillOutcome::notKilled) << "the holder never ended it";
    EXPECT_TRUE(StrayProcess::isAlive(stray.pid())) << "the loser signalled it";

    // Now the holder ends it while the loser waits.
    std::thread holder([&] {
        std::this_thread::sleep_for(300ms);
        ::kill(stray.pid(), SIGTERM);
    });
    EXPECT_EQ(end(item), KillOutcome::endedElsewhere);
    holder.join();
    EXPECT_FALSE(StrayProcess::isAlive(stray.pid()));
}

// ---------- process trees ----------

using testing::descendantsOf;

std::optional<uid_t> uidOf(pid_t pid) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

std::string exeOf(pid_t pid) {
    return fs::path(executableOf(pid)).filename().string();
}

// The end of a bash command string that leaves the shell's process a plain Node row of its
// own: the program sleep, under a Node command line.
const std::string asNode = "exec -a 'node server.js' sleep 1000";

bool eventually(const std::function<bool()>& condition, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

// A child of ours running argv with exactly this environment, output to /dev/null; killed and
// reaped with its whole tree when the handle goes.
class Tool {
  public:
    Tool(std::vector<std::string> args, std::vector<std::string> env, const fs::path& cwd) {
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Tool() {
        if (pid_ <= 0) return;
        for (pid_t p : descendantsOf(pid_)) ::kill(p, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

class KillCoreTree : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vorlent-tree-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        fs::permissions(dir_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directory(dir_ / "tmp");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The tools' scratch files (pytest's basetemp, go's builds) go with the test's folder.
    std::vector<std::string> baseEnv() const {
        return {"PATH=/usr/bin:/bin", "HOME=" + dir_.string(), "LANG=C.UTF-8",
                "TMPDIR=" + (dir_ / "tmp").string()};
    }
    ProcessItem row(pid_t pid, ProcessKind kind) const {
        auto item = itemFor(pid, kind);
        item.command = liveCommand(pid);
        return item;
    }
    static std::string liveCommand(pid_t pid) {
        std::string text =
            vorlent::testing::readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(text.begin(), text.end(), '\0', ' ');
        return text;
    }
    fs::path dir_;
};

bool portAccepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// `go run` builds the program and runs it as its child: ending the row ends the server too,
// and its port closes.
TEST_F(KillCoreTree, GoRunEndsWithTheServerItBuilt) {
    if (::access("/usr/bin/go", X_OK) != 0) GTEST_SKIP() << "golang-go is not installed";
    std::ofstream(dir_ / "main.go") << R"(package main

import (
	"fmt"
	"net"
	"net/http"
	"os"
)

func main() {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		os.Exit(1)
	}
	info := fmt.Sprintf("%d %d", l.Addr().(*net.TCPAddr).Port, os.Getpid())
	os.WriteFile(os.Args[1]+".tmp", []byte(info), 0o644)
	os.Rename(os.Args[1]+".tmp", os.Args[1])
	http.Serve(l, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		fmt.Fprintln(w, "ok")
	}))
}
)";
    fs::create_directories(dir_ / "tmp");
    auto env = baseEnv();
    env.insert(env.end(),
               {"GOCACHE=" + (dir_ / "cache").string(), "GOPATH=" + (dir_ / "gopath").string(),
                "GOTMPDIR=" + (dir_ / "tmp").string(), "GOPROXY=off", "GOFLAGS=", "GO111MODULE=off",
                "CGO_ENABLED=0"});
    const fs::path ready = dir_ / "ready";
    Tool go({"/usr/bin/go", "run", "main.go", ready.string()}, env, dir_);
    ASSERT_GT(go.pid(), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }, 180)) << "the server never came up";
    int port = 0;
    pid_t server = 0;
    std::ifstream(ready) >> port >> server;
    ASSERT_TRUE(portAccepts(port));
    const auto tree = descendantsOf(go.pid());
    ASSERT_NE(std::find(tree.begin(), tree.end(), server), tree.end());

    EXPECT_EQ(end(row(go.pid(), ProcessKind::goRun)), KillOutcome::confirmed);
    EXPECT_FALSE(StrayProcess::isAlive(go.pid()));
    for (pid_t pid : tree) EXPECT_TRUE(StrayProcess::waitForExit(pid, 2.0)) << pid;
    EXPECT_FALSE(portAccepts(port)) << "the port is still open";
}

// pytest-xdist runs the tests in worker processes: they go with the row.
TEST_F(KillCoreTree, PytestEndsWithItsXdistWorkers) {
    if (std::system("/usr/bin/python3 -c 'import xdist' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-pytest-xdist is not installed";
    std::ofstream(dir_ / "test_sleep.py") << "import time\n\n"
                                             "def test_one():\n    time.sleep(1000)\n\n"
                                             "def test_two():\n    time.sleep(1000)\n";
    auto env = baseEnv();
    env.push_back("PYTHONDONTWRITEBYTECODE=1");
    Tool pytest({"/usr/bin/python3", "-m", "pytest", "-n", "2", "-p", "no:cacheprovider", "-q",
                 "test_sleep.py"},
                env, dir_);
    ASSERT_GT(pytest.pid(), 0);
    ASSERT_TRUE(eventually([&] { return descendantsOf(pytest.pid()).size() >= 2; }, 60))
        << "the workers never started";
    std::this_thread::sleep_for(500ms);  // let both workers reach their tests
    const auto workers = descendantsOf(pytest.pid());

    EXPECT_EQ(end(row(pytest.pid(), ProcessKind::pytest)), KillOutcome::confirmed);
    EXPECT_FALSE(StrayProcess::isAlive(pytest.pid()));
    for (pid_t pid : workers) EXPECT_TRUE(StrayProcess::waitForExit(pid, 2.0)) << pid;
}

// A tmux server started inside the tree holds sessions of its own: it and its sessions stay.
TEST_F(KillCoreTree, ATmuxServerInsideTheTreeAndItsSessionsSurvive) {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    const std::string socket = (dir_ / "tmux.sock").string();
    // The row: a process whose child is a tmux server in the foreground, plus a helper of its
    // own that does go with it.
    Tool shell({"/bin/bash", "-c",
                "/usr/bin/tmux -S " + socket + " -f /dev/null -D & sleep 1004 & " + asNode},
               baseEnv(), dir_);
    ASSERT_GT(shell.pid(), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }, 20)) << "no tmux server";
    auto env = baseEnv();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    {
        Tool session(
            {"/usr/bin/tmux", "-S", socket, "new-session", "-d", "-s", "kept", "sleep 1001"}, env,
            dir_);
        ASSERT_TRUE(eventually([&] { return !StrayProcess::isAlive(session.pid()); }, 20));
    }
    pid_t server = 0, helper = 0, sessionProcess = 0;
    ASSERT_TRUE(eventually(
        [&] {
            for (pid_t pid : descendantsOf(shell.pid())) {
                if (exeOf(pid) == "tmux") server = pid;
                if (liveCommand(pid).starts_with("sleep 1004")) helper = pid;
                if (liveCommand(pid).starts_with("sleep 1001")) sessionProcess = pid;
            }
            return server && helper && sessionProcess;
        },
        20));

    EXPECT_EQ(end(row(shell.pid(), ProcessKind::node)), KillOutcome::confirmed);
    EXPECT_FALSE(StrayProcess::isAlive(shell.pid()));
    EXPECT_TRUE(StrayProcess::waitForExit(helper, 2.0)) << "the row's own helper outlived it";
    EXPECT_TRUE(StrayProcess::isAlive(server)) << "the tmux server was ended";
    EXPECT_TRUE(StrayProcess::isAlive(sessionProcess)) << "a tmux session was ended";

    Tool stop({"/usr/bin/tmux", "-S", socket, "kill-server"}, env, dir_);
    StrayProcess::waitForExit(server, 5.0);
    ::kill(sessionProcess, SIGKILL);
    ::kill(server, SIGKILL);
}

// A process of another user inside the tree is never signalled, root or not.
TEST_F(KillCoreTree, AnotherUsersProcessInsideTheTreeIsNotSignalled) {
    if (!vorlent::testing::canActAsNobody()) GTEST_SKIP() << vorlent::testing::cannotActAsNobody;
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    Tool shell({"/bin/bash", "-c",
                "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups sleep 1002 & "
                "sleep 1003 & " +
                    asNode},
               baseEnv(), dir_);
    ASSERT_GT(shell.pid(), 0);
    pid_t foreign = 0, own = 0;
    ASSERT_TRUE(eventually(
        [&] {
            for (pid_t pid : descendantsOf(shell.pid())) {
                auto command = liveCommand(pid);
                if (command.starts_with("sleep 1002") && uidOf(pid) == 65534u) foreign = pid;
                if (command.starts_with("sleep 1003")) own = pid;
            }
            return foreign && own;
        },
        20));

    EXPECT_EQ(end(row(shell.pid(), ProcessKind::node)), KillOutcome::confirmed);
    EXPECT_TRUE(StrayProcess::waitForExit(own, 2.0));
    EXPECT_TRUE(StrayProcess::isAlive(foreign)) << "another user's process was signalled";
    ::kill(foreign, SIGKILL);
}

// ---------- what may be signalled ----------

// Runs f in a child that has become nobody, and returns its exit status (3: it could not).
int asNobody(const std::function<int()>& f) {
    pid_t child = ::fork();
    if (child < 0) return 3;
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        ::_exit(f());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 4;
    return WEXITSTATUS(status);
}

// True below the first PID namespace: there PID 1 is a test's own process, not the machine's.
bool inNestedPidNamespace() {
    std::istringstream status(vorlent::testing::readProcFile("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("NSpid:")) continue;
        std::istringstream ids(line.substr(6));
        int count = 0;
        for (std::string id; ids >> id;) ++count;
        return count > 1;
    }
    return false;
}

// The first process below root whose command line starts with prefix, once there is one.
pid_t findBelow(pid_t root, const std::string& prefix) {
    pid_t found = 0;
    eventually(
        [&] {
            for (pid_t pid : descendantsOf(root)) {
                std::string command =
                    vorlent::testing::readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
                std::replace(command.begin(), command.end(), '\0', ' ');
                if (command.starts_with(prefix)) found = pid;
            }
            return found != 0;
        },
        20);
    return found;
}

// A row whose own process may not be signalled (refused, replaced, unlisted, a session
// program, PID 1) signals nothing below it either; the control case is ended whole.
TEST_F(KillCoreTree, NothingBelowARefusedRowIsSignalled) {
    const bool root = vorlent::testing::canActAsNobody();
    struct Case {
        const char* name;
        std::string script;  // the row's bash command string; empty: the row is PID 1
        std::function<void(ProcessItem&)> adjust;
        bool killAsNobody;
        KillOutcome outcome;
        std::string reason;  // what the reason starts with after "PID N"
    };
    const std::string child = "sleep 1003 & ";
    const Case cases[] = {
        {"control", child + asNode, {}, false, KillOutcome::confirmed, ""},
        {"another instance holds the PID", child + asNode,
         [](ProcessItem& i) { i.startTime->ticks += 1; }, false, KillOutcome::notKilled,
         " is now another process"},
        {"no start time", child + asNode, [](ProcessItem& i) { i.startTime.reset(); }, false,
         KillOutcome::notKilled, " was listed without a start time"},
        {"a user manager",
         child + "exec -a systemd sleep 1000",
         {},
         false,
         KillOutcome::notKilled,
         " runs systemd, which holds a session"},
        // Ours is root's, its child is nobody's, and nobody asks.
        {"another user's row with the caller's child",
         "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups sleep 1003 & " + asNode,
         {},
         true,
         KillOutcome::notKilled,
         " belongs to another user"},
        {"PID 1", "", {}, false, KillOutcome::notKilled, " is never signalled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.killAsNobody && !root) continue;  // needs root to start the mixed tree
        if (c.script.empty() && !inNestedPidNamespace()) continue;
        std::optional<Tool> shell;
        std::optional<StrayProcess> orphan;
        pid_t rowPid = 1, below = 0;
        if (c.script.empty()) {
            orphan = startStray();  // adopted by PID 1
            below = orphan->pid();
        } else {
            shell.emplace(std::vector<std::string>{"/bin/bash", "-c", c.script}, baseEnv(), dir_);
            rowPid = shell->pid();
            below = findBelow(rowPid, "sleep 1003");
            ASSERT_NE(below, 0);
        }
        ASSERT_TRUE(eventually([&] { return !liveCommand(rowPid).starts_with("/bin/bash"); }, 20));
        auto item = row(rowPid, ProcessKind::node);
        if (c.adjust) c.adjust(item);
        Kill::KillResult result;
        if (c.killAsNobody) {
            int status = asNobody([&] {
                auto r = killOne(item);
                return r.outcome == c.outcome && r.reason.ends_with(c.reason) ? 0 : 1;
            });
            ASSERT_NE(status, 3) << "could not become nobody";
            EXPECT_EQ(status, 0);
        } else {
            result = killOne(item);
            EXPECT_EQ(result.outcome, c.outcome) << result.reason;
            EXPECT_EQ(result.reason,
                      c.reason.empty() ? "" : "PID " + std::to_string(rowPid) + c.reason);
        }
        if (c.outcome == KillOutcome::confirmed) {
            EXPECT_TRUE(StrayProcess::waitForExit(below, 2.0)) << "the row's child outlived it";
        } else {
            std::this_thread::sleep_for(200ms);
            EXPECT_TRUE(StrayProcess::isAlive(below)) << "a child of a refused row was signalled";
            if (rowPid != 1) {
                EXPECT_TRUE(StrayProcess::isAlive(rowPid));
            }
        }
        ::kill(below, SIGKILL);
    }
}

// A row that is not ended is not ended as part of another row's tree either, whichever of the
// two comes first in the list.
TEST_F(KillCoreTree, ARowThatIsNotEndedIsLeftOutOfItsParentsTree) {
    for (bool childFirst : {true, false}) {
        SCOPED_TRACE(childFirst ? "child first" : "parent first");
        Tool shell({"/bin/bash", "-c", "(exec -a pytest sleep 1003) & " + asNode}, baseEnv(), dir_);
        const pid_t child = findBelow(shell.pid(), "pytest");
        ASSERT_NE(child, 0);
        ASSERT_TRUE(eventually([&] { return liveCommand(shell.pid()).starts_with("node"); }, 20));
        auto parentRow = row(shell.pid(), ProcessKind::node);
        auto childRow = row(child, ProcessKind::pytest);
        childRow.executable = "/usr/bin/python3";  // what it ran when it was listed
        std::vector<ProcessItem> items{parentRow, childRow};
        if (childFirst) std::swap(items[0], items[1]);

        auto results = Kill::killAll(items, {});
        const auto& parent = results[childFirst ? 1 : 0];
        const auto& own = results[childFirst ? 0 : 1];
        EXPECT_EQ(parent.outcome, KillOutcome::confirmed) << parent.reason;
        EXPECT_EQ(own, (Kill::KillResult{KillOutcome::notKilled,
                                         "PID " + std::to_string(child) + " now runs sleep"}));
        EXPECT_TRUE(StrayProcess::isAlive(child));
        ::kill(child, SIGKILL);
    }
}

// The row's own process is ended only when it runs as the caller's real user, root included.
TEST_F(KillCoreTree, TheRowsOwnProcessMustBeTheCallersUser) {
    if (!vorlent::testing::canActAsNobody()) GTEST_SKIP() << vorlent::testing::cannotActAsNobody;
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        KillOutcome outcome;
    };
    const Case cases[] = {
        {"root's own", {"/bin/bash", "-c", asNode}, KillOutcome::confirmed},
        {"nobody's",
         {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", "-c",
          asNode},
         KillOutcome::notKilled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tool tool(c.argv, baseEnv(), dir_);
        ASSERT_TRUE(eventually([&] { return liveCommand(tool.pid()).starts_with("node"); }, 20));
        auto result = killOne(row(tool.pid(), ProcessKind::node));
        EXPECT_EQ(result.outcome, c.outcome) << result.reason;
        EXPECT_EQ(StrayProcess::isAlive(tool.pid()), c.outcome != KillOutcome::confirmed);
    }
}

// A process that exec'd another program after the scan is not ended in the row's name; one
// that only retitled itself, or still matches its rule, is.
TEST_F(KillCoreTree, AProcessThatExecdSinceTheScanIsNotEnded) {
    const std::string fifo = (dir_ / "go").string();
    // The row runs `first` until the test writes to the fifo, then execs `then` in its place.
    auto script = [&](const std::string& first, const std::string& then) {
        return "exec -a '" + first + "' /bin/bash -c 'read l < " + fifo + "; exec " + then + "'";
    };
    const std::string bashSleeping = "/bin/bash -c \"sleep 1001; :\"";
    struct Case {
        const char* name;
        std::string first, then;
        ProcessKind kind;
        std::function<void(ProcessItem&)> adjust;
        std::string reason;  // with @ for the PID; empty: ended
    };
    const Case cases[] = {
        {"another executable",
         "pytest",
         "-a vim sleep 1001",
         ProcessKind::pytest,
         {},
         "PID @ now runs sleep"},
        {"the same executable for another tool",
         "pytest",
         "-a vim " + bashSleeping,
         ProcessKind::pytest,
         {},
         "PID @ now runs vim -c sleep 1001; :"},
        {"a tool that retitles itself",
         "node vitest",
         "-a \"node (vitest 1)\" " + bashSleeping,
         ProcessKind::vitest,
         {},
         ""},
        {"a folded wrapper, judged by its own kind", "npm run dev",
         "-a \"npm run dev\" " + bashSleeping, ProcessKind::vite,
         [](ProcessItem& i) { i.ownKind = ProcessKind::npm; }, ""},
        {"a custom row still matching its rule", "my-worker", "-a \"my-worker 2\" " + bashSleeping,
         ProcessKind::custom,
         [](ProcessItem& i) {
             i.ownRule = CustomRule{"MY-WORKER", "Worker"};
         },
         ""},
        {"a custom row that exec'd away from its rule", "my-worker", "-a other " + bashSleeping,
         ProcessKind::custom,
         [](ProcessItem& i) {
             i.ownRule = CustomRule{"my-worker", "Worker"};
         },
         "PID @ now runs other -c sleep 1001; :"},
        {"an executable the scan could not read", "pytest", "-a pytest " + bashSleeping,
         ProcessKind::pytest, [](ProcessItem& i) { i.executable.clear(); },
         "what PID @ ran was not known when it was listed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        Tool tool({"/bin/bash", "-c", script(c.first, c.then)}, baseEnv(), dir_);
        ASSERT_TRUE(eventually([&] { return liveCommand(tool.pid()).starts_with(c.first); }, 20));
        auto item = row(tool.pid(), c.kind);  // the scan
        if (c.adjust) c.adjust(item);
        std::ofstream(fifo) << "go\n";
        // Once the exec is done the command line no longer mentions the fifo.
        ASSERT_TRUE(eventually(
            [&] { return liveCommand(tool.pid()).find("read l") == std::string::npos; }, 20));

        auto result = killOne(item);
        std::string expected = c.reason;
        if (auto at = expected.find('@'); at != std::string::npos)
            expected.replace(at, 1, std::to_string(tool.pid()));
        EXPECT_EQ(result.reason, expected);
        EXPECT_EQ(result.outcome,
                  expected.empty() ? KillOutcome::confirmed : KillOutcome::notKilled);
        EXPECT_EQ(StrayProcess::isAlive(tool.pid()), !expected.empty());
        fs::remove(fifo);
    }
}

// Terminals inside a row's tree: a pty host (the master side of a terminal that a shell has
// for its controlling terminal) and a process on another terminal are never signalled, nor
// what runs on them; the row's plain helper goes with it.
TEST_F(KillCoreTree, TerminalsInsideTheTreeSurvive) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    const std::string ptyHost =
        "/usr/bin/python3 -c 'import os, pty, time\n"
        "pid, fd = pty.fork()\n"
        "if pid == 0:\n"
        "    os.execv(\"/bin/bash\", [\"bash\", \"--norc\", \"--noprofile\", \"-i\"])\n"
        "time.sleep(1000)\n' & ";
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::string> survivors;  // command-line prefixes
    };
    const Case cases[] = {
        {"a pty host with an interactive shell", ptyHost, {"/usr/bin/python3 -c", "bash --norc"}},
        {"a process on a terminal held elsewhere",
         "/usr/bin/setsid -c sleep 1002 <" + slave + " >" + slave + " 2>&1 & ",
         {"sleep 1002"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tool shell({"/bin/bash", "-c", c.script + "sleep 1003 & " + asNode}, baseEnv(), dir_);
        std::vector<pid_t> survivors;
        for (const auto& prefix : c.survivors) survivors.push_back(findBelow(shell.pid(), prefix));
        const pid_t helper = findBelow(shell.pid(), "sleep 1003");
        for (pid_t pid : survivors) ASSERT_NE(pid, 0);
        ASSERT_NE(helper, 0);
        ASSERT_TRUE(eventually([&] { return liveCommand(shell.pid()).starts_with("node"); }, 20));

        auto result = killOne(row(shell.pid(), ProcessKind::node));
        EXPECT_EQ(result.outcome, KillOutcome::confirmed) << result.reason;
        EXPECT_TRUE(StrayProcess::waitForExit(helper, 2.0)) << "the row's own helper outlived it";
        for (pid_t pid : survivors) EXPECT_TRUE(StrayProcess::isAlive(pid)) << liveCommand(pid);
        for (pid_t pid : survivors) ::kill(pid, SIGKILL);
    }
    ::close(master);
}

// Session programs below a row, recognised by their program or by the script an interpreter
// runs, are not signalled, nor what runs below them.
TEST_F(KillCoreTree, SessionProgramsInsideTheTreeSurvive) {
    std::ofstream(dir_ / "terminator") << "import time\ntime.sleep(1000)\n";
    Tool shell({"/bin/bash", "-c",
                "(exec -a systemd /bin/bash -c \"sleep 1001; :\") & /usr/bin/python3 " +
                    (dir_ / "terminator").string() + " & sleep 1003 & " + asNode},
               baseEnv(), dir_);
    const pid_t manager = findBelow(shell.pid(), "systemd");
    const pid_t managed = findBelow(shell.pid(), "sleep 1001");
    const pid_t terminal = findBelow(shell.pid(), "/usr/bin/python3");
    const pid_t helper = findBelow(shell.pid(), "sleep 1003");
    ASSERT_TRUE(manager && managed && terminal && helper);
    ASSERT_TRUE(eventually([&] { return liveCommand(shell.pid()).starts_with("node"); }, 20));

    EXPECT_EQ(end(row(shell.pid(), ProcessKind::node)), KillOutcome::confirmed);
    EXPECT_TRUE(StrayProcess::waitForExit(helper, 2.0));
    for (pid_t pid : {manager, managed, terminal}) {
        EXPECT_TRUE(StrayProcess::isAlive(pid)) << liveCommand(pid);
        ::kill(pid, SIGKILL);
    }
}

}  // namespace
}  // namespace vorlent
