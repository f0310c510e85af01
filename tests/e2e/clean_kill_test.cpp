// `vorlent clean` and `vorlent kill` against real stand-in strays, with the app's settings and
// clean log in temporary XDG folders.
//
// `clean` ends every safe candidate on the machine, and other suites start strays of their
// own meanwhile. So these tests confine it: every folder outside the sandbox's home is a
// protected project and every kind but pytest is disabled, which leaves only the strays
// started here as targets.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RunCli.h"
#include "StrayProcess.h"
#include "Users.h"
#include "vorlent/CleanLogFile.h"
#include "vorlent/Kill.h"
#include "vorlent/Paths.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorlent::testing::StrayOptions;
using vorlent::testing::StrayProcess;

using Outcome = vorlent::testing::CliOutcome;

class CleanKillTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vorlent-e2e-kill-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::permissions(root_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        home_ = root_ / "home";
        fs::create_directories(home_ / "proj");
        fs::create_directories(home_ / "guarded");
    }
    void TearDown() override {
        strays_.clear();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The confining settings above, plus whatever a test adds (JSON members).
    void preferences(const std::string& extra = "", const char* threshold = "0.001") {
        nlohmann::json prefs = nlohmann::json::parse("{" + extra + "}");
        prefs["elapsedThreshold"] = std::stod(threshold);
        auto& protectedProjects = prefs["protectedProjects"];
        protectedProjects.push_back("~/guarded");
        for (const auto& folder : vorlent::testing::foldersOutside(home_.string()))
            protectedProjects.push_back(folder);
        auto& disabled = prefs["disabledKinds"];
        for (auto kind : vorlent::ProcessKinds::allCases()) {
            if (kind != vorlent::ProcessKind::pytest)
                disabled.push_back(std::string(vorlent::ProcessKinds::rawValue(kind)));
        }
        ASSERT_FALSE(vorlent::Paths::writeFileAtomically(
                         root_ / "config" / "Vorlent" / "preferences.json", prefs.dump())
                         .failed());
    }

    pid_t stray(std::vector<std::string> argv, const fs::path& cwd, bool ignoreTerm = false) {
        StrayOptions options;
        options.argv = std::move(argv);
        options.cwd = cwd.string();
        options.ignoreTerm = ignoreTerm;
        strays_.push_back(StrayProcess::start(options));
        return strays_.back().pid();
    }

    // Runs the built `vorlent`, optionally behind a prefix such as setpriv.
    Outcome vorlent(const std::vector<std::string>& args,
                    const std::vector<std::string>& prefix = {}) {
        return vorlent::testing::runCli({home_, root_ / "config", root_ / "data", root_}, args,
                                        prefix);
    }

    std::vector<vorlent::CleanEvent> cleanLog() {
        return vorlent::CleanLogFile::load(root_ / "data" / "Vorlent" / "clean-log.json", 1000);
    }

    // The listing counts whole seconds: let the strays turn one second old.
    void letAge() const {
        std::vector<pid_t> pids;
        for (const auto& s : strays_)
            for (pid_t pid : s.pids()) pids.push_back(pid);
        ASSERT_TRUE(StrayProcess::waitUntilOld(pids)) << "the strays did not turn a second old";
    }

    fs::path root_, home_;
    std::vector<StrayProcess> strays_;
};

TEST_F(CleanKillTest, CleanEndsQuietTestRunnersInParallelAndLogsThem) {
    pid_t a = stray({"python", "-m", "pytest", "tests/a"}, home_ / "proj");
    pid_t b = stray({"python", "-m", "pytest", "tests/b"}, home_ / "proj");
    pid_t stubborn = stray({"python", "-m", "pytest", "tests/c"}, home_ / "proj", true);
    pid_t guarded = stray({"python", "-m", "pytest", "tests/g"}, home_ / "guarded");
    preferences();
    letAge();

    Outcome run = vorlent({"clean"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (pid_t pid : {a, b, stubborn}) {
        EXPECT_THAT(run.out, HasSubstr(std::to_string(pid) + "  pytest  ended\n"));
        EXPECT_FALSE(StrayProcess::isAlive(pid)) << pid;
    }
    // One grace period for all three (the stubborn one needs SIGKILL), plus the scan.
    EXPECT_LT(run.seconds, vorlent::Kill::gracePeriod + 2.5);
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr(std::to_string(guarded))));
    EXPECT_TRUE(StrayProcess::isAlive(guarded));

    auto events = cleanLog();
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events) {
        EXPECT_EQ(e.kind, "pytest");
        EXPECT_EQ(e.projectLabel, "proj");
        EXPECT_GT(e.rssKB, 0);
    }

    Outcome list = vorlent({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_THAT(list.out, ::testing::ContainsRegex(std::to_string(guarded) + " +safe 🔒"));

    // Nothing left to clean.
    Outcome again = vorlent({"clean"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(cleanLog().size(), 3u);
}

TEST_F(CleanKillTest, KillEndsAnyCandidateButNeverANonCandidate) {
    // Under a protected project and too young to be safe: still a candidate for `kill`.
    pid_t review = stray({"python", "-m", "pytest", "tests/r"}, home_ / "guarded");
    pid_t shell = stray({"/bin/bash", "--noprofile"}, home_ / "proj");
    preferences("", "1800");
    letAge();

    Outcome refused = vorlent({"kill", std::to_string(shell)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_THAT(refused.err, HasSubstr(std::to_string(shell)));
    EXPECT_LT(refused.seconds, vorlent::Kill::gracePeriod);  // nothing was waited for
    EXPECT_TRUE(StrayProcess::isAlive(shell));

    Outcome ended = vorlent({"kill", std::to_string(review)});
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out, std::to_string(review) + "  pytest  ended\n");
    EXPECT_FALSE(StrayProcess::isAlive(review));
    auto events = cleanLog();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].projectLabel, "guarded");
}

TEST_F(CleanKillTest, KillEndsTheRowsWholeTree) {
    StrayOptions options;
    options.argv = {"python", "-m", "pytest", "-n", "1", "tests/w"};
    options.cwd = (home_ / "proj").string();
    options.childArgv = {"execnet-worker", "gw0"};
    strays_.push_back(StrayProcess::start(options));
    const pid_t runner = strays_.back().pid();
    const pid_t worker = strays_.back().child().value_or(-1);
    ASSERT_GT(worker, 0);
    preferences("", "1800");
    letAge();

    Outcome run = vorlent({"kill", std::to_string(runner)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::to_string(runner) + "  pytest  ended\n");
    EXPECT_FALSE(StrayProcess::isAlive(runner));
    EXPECT_TRUE(StrayProcess::waitForExit(worker, 2.0)) << "the worker outlived its runner";
    EXPECT_EQ(cleanLog().size(), 1u) << "one event for the row";
}

// A row that the kill core will not end is reported with the reason: here a test runner that
// holds the terminal of a process it started, as a pty host does.
TEST_F(CleanKillTest, ARowThatIsNotEndedSaysWhy) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    const fs::path modules = root_ / "modules", ready = root_ / "ready";
    fs::create_directories(modules);
    std::ofstream(modules / "pytest.py") << "import os, pty, sys, time\n"
                                            "pid, fd = pty.fork()\n"
                                            "if pid == 0:\n"
                                            "    time.sleep(1000)\n"
                                            "    os._exit(0)\n"
                                            "with open(sys.argv[1] + '.tmp', 'w') as f:\n"
                                            "    f.write(str(pid))\n"
                                            "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
                                            "time.sleep(1000)\n";
    std::vector<std::string> args{"/usr/bin/python3", "-m", "pytest", ready.string()};
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "PYTHONPATH=" + modules.string(),
                                 "PYTHONDONTWRITEBYTECODE=1"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, (home_ / "proj").c_str());
    pid_t host = -1;
    ASSERT_EQ(::posix_spawn(&host, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    pid_t shell = 0;
    for (int i = 0; i < 400 && !shell; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream(ready) >> shell;
    }
    ASSERT_GT(shell, 0) << "the terminal never came up";
    preferences("", "1800");
    letAge();

    Outcome run = vorlent({"kill", std::to_string(host)});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, std::to_string(host) + "  pytest  not ended: PID " + std::to_string(host) +
                           " holds a terminal that is in use\n");
    EXPECT_TRUE(StrayProcess::isAlive(host));
    EXPECT_TRUE(StrayProcess::isAlive(shell));
    EXPECT_TRUE(cleanLog().empty());
    ::kill(shell, SIGKILL);
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
}

TEST_F(CleanKillTest, KillThatIsRefusedExitsOne) {
    if (!vorlent::testing::canActAsNobody()) GTEST_SKIP() << vorlent::testing::cannotActAsNobody;
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    pid_t victim = stray({"python", "-m", "pytest", "tests/v"}, home_ / "proj");
    preferences("", "1800");
    fs::permissions(root_ / "config" / "Vorlent" / "preferences.json",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    letAge();

    Outcome run =
        vorlent({"kill", std::to_string(victim)},
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    if (run.status == 127 || run.err.find("setpriv") != std::string::npos)
        GTEST_SKIP() << "cannot run as nobody: " << run.err;
    // A process this user may not signal is no candidate of theirs: nothing is tried, and
    // the reason is said.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    // (Nobody may not read the test's preferences either; that warning comes first.)
    EXPECT_THAT(run.err, HasSubstr("vorlent: PID " + std::to_string(victim) +
                                   ": belongs to another user (root)\nvorlent: nothing was "
                                   "signalled\n"));
    EXPECT_TRUE(StrayProcess::isAlive(victim));
    EXPECT_TRUE(cleanLog().empty());
}

// Two `vorlent clean` at once over the same strays: each process is ended and logged by one
// of them, and both report every process as ended.
TEST_F(CleanKillTest, TwoCleansAtOnceEndAndLogEachProcessOnce) {
    const fs::path runtime = root_ / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    std::optional<std::string> oldRuntime;
    if (const char* old = ::getenv("XDG_RUNTIME_DIR")) oldRuntime = old;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    std::vector<pid_t> pids;
    for (int i = 0; i < 6; ++i) {
        pids.push_back(stray({"python", "-m", "pytest", "tests/t" + std::to_string(i)},
                             home_ / "proj", /*ignoreTerm=*/i % 3 == 0));
    }
    preferences();
    letAge();

    Outcome runs[2];
    std::vector<std::thread> cleans;
    for (int i = 0; i < 2; ++i) {
        const fs::path scratch = root_ / ("run" + std::to_string(i));
        fs::create_directories(scratch);
        cleans.emplace_back([&, i, scratch] {
            runs[i] = vorlent::testing::runCli({home_, root_ / "config", root_ / "data", scratch},
                                               {"clean"});
        });
    }
    for (auto& t : cleans) t.join();
    if (oldRuntime)
        ::setenv("XDG_RUNTIME_DIR", oldRuntime->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");

    for (const auto& run : runs) {
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_THAT(run.out, ::testing::Not(HasSubstr("not ended")));
    }
    for (pid_t pid : pids) {
        EXPECT_FALSE(StrayProcess::isAlive(pid)) << pid;
        // Listed by whichever run found it; ended ("already ended" by the other) everywhere.
        for (const auto& run : runs) {
            if (run.out.find(std::to_string(pid) + "  ") == std::string::npos) continue;
            EXPECT_THAT(run.out, ::testing::ContainsRegex(std::to_string(pid) +
                                                          "  pytest  (already )?ended\n"));
        }
    }
    EXPECT_EQ(cleanLog().size(), pids.size()) << runs[0].out << "--\n" << runs[1].out;
    EXPECT_TRUE(fs::is_empty(runtime / "vorlent")) << "claim files are removed";
}

// With /proc hidden under an empty tmpfs (in a mount namespace of the CLI's own), neither
// source can list anything. That must read as a failed scan, never as a clean machine: every
// command says why on stderr, exits 1 and signals nothing.
TEST_F(CleanKillTest, AnUnreadableListingFailsEveryCommandAndSignalsNothing) {
    std::vector<std::string> unshare = {"/usr/bin/unshare", "--mount"};
    if (::geteuid() != 0) unshare.push_back("--map-root-user");
    {
        std::string probe;
        for (const auto& word : unshare) probe += word + " ";
        probe += "/bin/sh -c 'mount -t tmpfs none /proc' >/dev/null 2>&1";
        if (std::system(probe.c_str()) != 0)
            GTEST_SKIP() << "no mount namespace with a tmpfs over /proc here";
    }
    pid_t target = stray({"python", "-m", "pytest", "tests/a"}, home_ / "proj");
    preferences();
    letAge();

    struct Case {
        const char* source;
        std::vector<std::string> args;
    };
    const std::string pid = std::to_string(target);
    const std::vector<Case> cases = {
        {"", {"list"}},         {"", {"clean"}},         {"", {"kill", pid}},
        {"external", {"list"}}, {"external", {"clean"}}, {"external", {"kill", pid}},
    };
    for (const auto& c : cases) {
        auto prefix = unshare;
        prefix.insert(
            prefix.end(),
            {"/bin/sh", "-c",
             std::string("mount -t tmpfs none /proc && exec env VORLENT_PROCESS_SOURCE=") +
                 c.source + " \"$0\" \"$@\""});
        Outcome run = vorlent(c.args, prefix);
        SCOPED_TRACE(std::string(*c.source ? c.source : "built-in") + " " + c.args.front());
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_THAT(run.err, HasSubstr("vorlent: the scan failed: "));
        EXPECT_EQ(run.out, "");  // no table header, no "Nothing to clean."
        if (c.args.front() != "list") {
            EXPECT_THAT(run.err, HasSubstr("Nothing was signalled."));
        }
        EXPECT_TRUE(StrayProcess::isAlive(target));
    }
    EXPECT_TRUE(cleanLog().empty());

    // A source the variable does not name is refused before anything is read, whatever the
    // command: it is never taken for the default.
    for (const char* command : {"list", "clean"}) {
        Outcome run = vorlent({command}, {"/usr/bin/env", "VORLENT_PROCESS_SOURCE=builtin"});
        SCOPED_TRACE(command);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_THAT(run.err, HasSubstr("VORLENT_PROCESS_SOURCE is \"builtin\""));
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(StrayProcess::isAlive(target));
    }

    // The same stray with /proc in place: the failure above was the listing's alone.
    Outcome list = vorlent({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_THAT(list.out, HasSubstr(pid));
}

// Root included, another user's processes are theirs: not listed, not cleaned, and a kill
// by PID says whose it is. The caller's own stray beside it is ended as ever.
TEST_F(CleanKillTest, AnotherUsersStrayIsNeverACandidateEvenForRoot) {
    if (!vorlent::testing::canActAsNobody()) GTEST_SKIP() << vorlent::testing::cannotActAsNobody;
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    StrayOptions options;
    options.argv = {"python", "-m", "pytest", "tests/theirs"};
    options.cwd = (home_ / "proj").string();
    options.user = 65534;
    strays_.push_back(StrayProcess::start(options));
    const pid_t theirs = strays_.back().pid();
    const pid_t own = stray({"python", "-m", "pytest", "tests/own"}, home_ / "proj");
    preferences();
    letAge();

    Outcome list = vorlent({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_THAT(list.out, HasSubstr(std::to_string(own) + " "));
    EXPECT_THAT(list.out, ::testing::Not(HasSubstr(std::to_string(theirs) + " ")));

    Outcome kill = vorlent({"kill", std::to_string(theirs)});
    EXPECT_EQ(kill.status, 1);
    EXPECT_EQ(kill.out, "");
    EXPECT_EQ(kill.err, "vorlent: PID " + std::to_string(theirs) +
                            ": belongs to another user (nobody)\nvorlent: nothing was signalled\n");
    EXPECT_TRUE(StrayProcess::isAlive(theirs));

    Outcome clean = vorlent({"clean"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.out, std::to_string(own) + "  pytest  ended\n");
    EXPECT_FALSE(StrayProcess::isAlive(own));
    EXPECT_TRUE(StrayProcess::isAlive(theirs));
    EXPECT_EQ(cleanLog().size(), 1u);
}

// In a PID namespace of its own without a fresh /proc, the PIDs /proc shows are the outer
// namespace's and name other processes here: clean and kill refuse before anything is
// signalled; list still shows the outer processes, and says so. The same clean from here
// ends the stray.
TEST_F(CleanKillTest, ANestedNamespaceWithoutItsOwnProcEndsNothing) {
    const std::vector<std::string> nested = {"/usr/bin/unshare", "--pid", "--fork"};
    if (std::system("/usr/bin/unshare --pid --fork /bin/true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no nested PID namespace can be made here";
    const pid_t target = stray({"python", "-m", "pytest", "tests/a"}, home_ / "proj");
    preferences();
    letAge();
    const std::string pid = std::to_string(target);

    for (const auto& args : {std::vector<std::string>{"clean"}, {"kill", pid}}) {
        Outcome run = vorlent(args, nested);
        SCOPED_TRACE(args.front());
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, HasSubstr("the scan failed: /proc belongs to another PID namespace"));
        EXPECT_THAT(run.err, HasSubstr("Nothing was signalled."));
        EXPECT_TRUE(StrayProcess::isAlive(target));
    }
    EXPECT_TRUE(cleanLog().empty());

    Outcome list = vorlent({"list"}, nested);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_THAT(list.err, HasSubstr("vorlent: warning: /proc belongs to another PID namespace"));
    EXPECT_THAT(list.out, HasSubstr(pid + " "));

    Outcome clean = vorlent({"clean"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.out, pid + "  pytest  ended\n");
    EXPECT_FALSE(StrayProcess::isAlive(target));
}

// A custom rule's label is the user's text, perhaps pasted: what it holds that would drive
// the terminal (a title change, a screen clear, a bidi override or mark) is printed inert.
TEST_F(CleanKillTest, AHostileCustomLabelReachesTheTerminalInert) {
    const std::string label = "\x1b]0;owned\x07\x1b[2J\u202Eevil\u200F\u061C tool";
    preferences("\"customRules\": [" + nlohmann::json("vorlent-standin-tool = " + label).dump() +
                "]");
    {
        // Let the custom kind through the confinement.
        const auto file = root_ / "config" / "Vorlent" / "preferences.json";
        auto prefs = nlohmann::json::parse(vorlent::Paths::readFile(file).value());
        auto& disabled = prefs["disabledKinds"];
        disabled.erase(std::remove(disabled.begin(), disabled.end(), "custom"), disabled.end());
        ASSERT_FALSE(vorlent::Paths::writeFileAtomically(file, prefs.dump()).failed());
    }
    const pid_t target = stray({"vorlent-standin-tool", "--serve"}, home_ / "proj");
    letAge();

    Outcome list = vorlent({"list"});
    EXPECT_THAT(list.out, HasSubstr("?]0;owned??[2J?evil?? tool"));
    Outcome kill = vorlent({"kill", std::to_string(target)});
    EXPECT_EQ(kill.status, 0) << kill.err;
    EXPECT_EQ(kill.out, std::to_string(target) + "  ?]0;owned??[2J?evil?? tool  ended\n");
    EXPECT_FALSE(StrayProcess::isAlive(target));
}

// A Docker client that never answers (here one that a mount namespace of the CLI's own puts
// first in the trusted places) holds a kill up by the owners' deadline only, and the CLI says
// that Docker did not answer. The stray is ended all the same.
TEST_F(CleanKillTest, AHungDockerClientIsCutOffAndTheKillGoesOn) {
    std::vector<std::string> unshare = {"/usr/bin/unshare", "--mount"};
    if (::geteuid() != 0) unshare.push_back("--map-root-user");
    const fs::path fake = root_ / "hung-docker";
    {
        std::ofstream script(fake);
        script << "#!/bin/sh\nexec sleep 60\n";
    }
    fs::permissions(fake, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const std::string setup = "mount -t tmpfs -o mode=755 none /usr/local/bin && cp '" +
                              fake.string() + "' /usr/local/bin/docker";
    {
        std::string probe;
        for (const auto& word : unshare) probe += word + " ";
        probe += "/bin/sh -c \"" + setup + "\" >/dev/null 2>&1";
        if (std::system(probe.c_str()) != 0)
            GTEST_SKIP() << "no mount namespace with a tmpfs over /usr/local/bin here";
    }
    const pid_t target = stray({"python", "-m", "pytest", "tests/a"}, home_ / "proj");
    preferences("", "1800");
    letAge();

    auto prefix = unshare;
    prefix.insert(prefix.end(), {"/bin/sh", "-c", setup + " && exec \"$0\" \"$@\""});
    Outcome run = vorlent({"kill", std::to_string(target)}, prefix);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::to_string(target) + "  pytest  ended\n");
    EXPECT_THAT(run.err, HasSubstr("Docker did not answer"));
    EXPECT_FALSE(StrayProcess::isAlive(target));
    // The owners' deadline (2 s) and a scan, with room for a busy machine; a client read with
    // the 15 s of other Docker reads would not fit.
    EXPECT_LT(run.seconds, 10.0);
}

}  // namespace
