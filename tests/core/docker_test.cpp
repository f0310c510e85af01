/*
 * Checks how container data is read from a docker client and how it steers a kill. The parser
 * tests hand text straight to DockerOutput. The FakeDocker tests run DockerService and Kill
 * against a shell script that answers from small files and logs its calls, so real child processes
 * are started but no daemon is needed. An owner counts only if the PID's namespace depth and start
 * time fit what the client reported, so those tests use real processes: this one, strays, and
 * sleepers in nested PID namespaces. One test rewrites the environment and puts it back at its
 * end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Rfc3339.h"
#include "StrayProcess.h"
#include "UniqueName.h"
#include "Users.h"
#include "vorlent/DockerOutput.h"
#include "vorlent/DockerService.h"
#include "vorlent/Kill.h"
#include "vorlent/ProcNamespace.h"
#include "vorlent/ProcReader.h"

namespace vorlent {
namespace {

namespace fs = std::filesystem;
using testing::StrayOptions;
using testing::StrayProcess;

// ---- parsers ----

TEST(DockerParse, ContainerLines) {
    // The six tab-separated fields are the ID, name, image, status, ports and compose project, in
    // that order.
    Container shop{"abc123", "web", "nginx:1", "Up 2 minutes", "0.0.0.0:80->80/tcp", "shop"};
    EXPECT_EQ(
        DockerOutput::parseLine("abc123\tweb\tnginx:1\tUp 2 minutes\t0.0.0.0:80->80/tcp\tshop"),
        shop);
    // Only the ID and the project are trimmed; extra fields are ignored.
    Container spaced{"abc", " web ", "img", "Up", "", std::nullopt};
    // A project of blanks alone becomes no project, while the blanks around the name stay. An
    // empty ports field is still a field and does not shift the project.
    EXPECT_EQ(DockerOutput::parseLine(" abc \t web \timg\tUp\t\t   "), spaced);
    EXPECT_EQ(DockerOutput::parseLine("abc\t web \timg\tUp\t\t\textra"), spaced);
    EXPECT_EQ(DockerOutput::parseLine("abc\tweb\timg\tUp\t"), std::nullopt);  // five fields
    EXPECT_EQ(DockerOutput::parseLine("  \tweb\timg\tUp\t\tshop"), std::nullopt);
    EXPECT_EQ(DockerOutput::parseLine(""), std::nullopt);

    // Empty and malformed lines are passed over without ending the list, and the order is kept.
    // The first container ends in a tab, which still makes six fields, the last one empty.
    auto list = DockerOutput::parsePS("\na\tn1\ti\ts\tp\t\n\nbad line\nb\tn2\ti\ts\tp\tproj\n\n");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "a");
    EXPECT_EQ(list[1].composeProject, "proj");
}

TEST(DockerParse, Stats) {
    auto stats = DockerOutput::parseStats(
        "abc\t 12.5% \t100MiB / 2GiB\n"
        "def\t0.1%\t 5MiB \n"
        "short\t1%\n"
        " \t1%\t1MiB\n"
        "abc\t3%\t7MiB / 1GiB\textra\n");
    // Memory is the text before the slash, trimmed, so the limit after it is lost. The second line
    // for abc replaces the first, and the lines with two fields or a blank ID give no entry.
    ContainerStatsMap expected{{"abc", {"3%", "7MiB"}}, {"def", {"0.1%", "5MiB"}}};
    EXPECT_EQ(stats, expected);
    EXPECT_EQ(DockerOutput::parseStats("abc\t 12.5% \t100MiB / 2GiB").at("abc"),
              (ContainerStats{"12.5%", "100MiB"}));
}

TEST(DockerParse, Owners) {
    auto owners = DockerOutput::parseContainerOwners(
        "0\t/db\n"
        "4242\t/db\n"
        "4343\t//cache\n"
        "4444\t/\n"
        "x12\t/bad\n"
        "2147483648\t/toobig\n"
        " +77 \t /plus \n"
        "\n"
        "5000\t/first\n"
        "5000\t/second\n"
        "6000\n");
    // PID 0 is what Docker reports for a container that is not running, so that line owns nothing.
    // All leading slashes are stripped: "//cache" gives cache, while "/" leaves no name and is
    // dropped. 2147483648 is one too many for a PID, " +77 " is read as 77, and of the two lines
    // for 5000 the later one wins.
    ContainerOwners expected{{4242, "db"}, {4343, "cache"}, {77, "plus"}, {5000, "second"}};
    EXPECT_EQ(owners, expected);
    EXPECT_TRUE(DockerOutput::parseContainerOwners("").empty());
}

// ---- trust rule ----

TEST(DockerTrust, OwnershipRule) {
    // The rule looks at two things: the owner must be root or the given user, and others must not
    // have write permission, the 2 in the last octal digit. So 0757 and 0102 fail, while 0775
    // passes because group write is not considered. 0100755 shows that file type bits in the mode
    // are ignored.
    struct Case {
        std::uint32_t owner;
        std::uint16_t mode;
        bool trusted;
    };
    // The user ID is passed in, so the table gives the same answers whoever runs the tests.
    const std::uint32_t me = 1000;
    const Case cases[] = {
        {0, 0755, true},  {me, 0755, true}, {1001, 0755, false}, {0, 0757, false},
        {0, 0777, false}, {0, 0775, true},  {me, 0100755, true}, {me, 0102, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DockerService::isTrustedOwnership(c.owner, c.mode, me), c.trusted)
            << c.owner << " " << std::oct << c.mode;
}

class FakeDocker : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's name is part of the folder's name, and anything already there is removed, so
        // answers and logs are not shared between tests.
        dir_ = fs::temp_directory_path() /
               (testing::uniqueName("vorlent-docker-") + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_ = dir_ / "calls.log";
        setStopStatus(0);
        setRunning("abc\ndef\n");
        // The web container's main process is this test process, as it really started.
        setInspect(std::to_string(::getpid()) + "\t/web\t" + ownStart() + "\n0\t/db\t" +
                   ownStart() + "\n");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A stand-in client that records each call's arguments, one line per call.
    fs::path writeClient(const std::string& name, mode_t mode = 0755) {
        fs::path path = dir_ / name;
        std::ofstream script(path);
        // The paths are fixed when the script is written, but the answers are read with cat when
        // it runs. `ps -q` prints the running IDs, and any other ps prints one fixed container
        // line. stop first kills the PID in stop-ends, if that file exists, and then exits with
        // the stored status.
        script << "#!/bin/sh\n"
               << "printf '%s\\n' \"$*\" >> '" << log_.string() << "'\n"
               << "case \"$1\" in\n"
               << "  ps) if [ \"$2\" = -q ]; then cat '" << (dir_ / "running").string()
               << "'; else printf 'abc\\tweb\\tnginx\\tUp 2 minutes\\t80/tcp\\tshop\\n'; fi ;;\n"
               << "  inspect) cat '" << (dir_ / "inspect").string() << "' ;;\n"
               << "  stats) printf 'abc\\t 12.5%% \\t100MiB / 2GiB\\n' ;;\n"
               << "  stop) if [ -f '" << (dir_ / "stop-ends").string() << "' ]; then kill \"$(cat '"
               << (dir_ / "stop-ends").string() << "')\"; fi\n"
               << "        exit $(cat '" << (dir_ / "stop-status").string() << "') ;;\n"
               << "esac\n";
        // The file is closed before it is run, since buffered text would be missing and Linux
        // refuses to execute a file that is open for writing. The mode is set afterwards by chmod,
        // which the umask does not reduce, so 0757 really is writable by others.
        script.close();
        ::chmod(path.c_str(), mode);
        return path;
    }
    // A client whose one candidate is the stand-in.
    DockerService::Client fakeClient() { return {{writeClient("docker").string()}}; }
    void setStopStatus(int status) { std::ofstream(dir_ / "stop-status") << status << "\n"; }
    // The stand-in's stop ends this process, as the daemon ends a container's.
    void setStopEnds(pid_t pid) { std::ofstream(dir_ / "stop-ends") << pid << "\n"; }
    void setRunning(const std::string& ids) { std::ofstream(dir_ / "running") << ids; }
    void setInspect(const std::string& lines) { std::ofstream(dir_ / "inspect") << lines; }
    // Formats this process's real start as a client would print it, so the default inspect line
    // passes the start time check. value() throws if the start cannot be read.
    static std::string ownStart() {
        return testing::rfc3339(ProcNamespace::wallClockStart(::getpid()).value());
    }
    // A log that does not exist yet reads as no calls, so a test can delete it to begin counting
    // afresh.
    std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    fs::path dir_;
    fs::path log_;
};

TEST_F(FakeDocker, ExecutableTrustFollowsLinksAndPermissions) {
    auto good = writeClient("good");
    auto worldWritable = writeClient("world-writable", 0757);
    auto notExecutable = writeClient("not-executable", 0644);
    fs::create_symlink(good, dir_ / "link-to-good");
    EXPECT_TRUE(DockerService::isTrustedExecutable(good));
    EXPECT_TRUE(DockerService::isTrustedExecutable(dir_ / "link-to-good"));
    EXPECT_FALSE(DockerService::isTrustedExecutable(worldWritable));
    EXPECT_FALSE(DockerService::isTrustedExecutable(notExecutable));
    EXPECT_FALSE(DockerService::isTrustedExecutable(dir_ / "missing"));
    EXPECT_FALSE(DockerService::isTrustedExecutable(dir_));  // a folder is no client

    // Giving a file to another user needs privileges, so this part runs only where the helper says
    // it can.
    if (vorlent::testing::canActAsNobody()) {
        // A trusted-looking link to a file of another owner is judged by its target.
        auto foreign = writeClient("foreign");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        fs::create_symlink(foreign, dir_ / "link-to-foreign");
        // The link belongs to this user and its target to 65534, so a check of the link's own
        // owner would wrongly accept it.
        EXPECT_FALSE(DockerService::isTrustedExecutable(dir_ / "link-to-foreign"));
        EXPECT_FALSE(DockerService::isTrustedExecutable(foreign));
    }
}

TEST_F(FakeDocker, CliPathTakesTheFirstTrustedCandidateWithLinksResolved) {
    auto worldWritable = writeClient("world-writable", 0777);
    auto good = writeClient("good");
    fs::create_symlink(good, dir_ / "docker");
    const DockerService::Client client{
        {(dir_ / "missing").string(), worldWritable.string(), (dir_ / "docker").string()}};
    // The missing file and the one writable by others are passed over. The third candidate is a
    // link, and the answer is its target, not the link's path.
    EXPECT_EQ(DockerService::cliPath(client), fs::canonical(good).string());
    EXPECT_TRUE(DockerService::isInstalled(client));

    // Checked anew on every call.
    fs::remove(good);
    EXPECT_EQ(DockerService::cliPath(client), std::nullopt);
}

TEST_F(FakeDocker, NoClientGivesEmptyResultsAndRunsNothing) {
    const DockerService::Client client{{(dir_ / "missing").string()}};
    EXPECT_FALSE(DockerService::isInstalled(client));
    EXPECT_EQ(DockerService::run({"ps"}, client), (Shell::Result{"", "docker is not installed"}));
    EXPECT_TRUE(DockerService::listContainers(client).empty());
    EXPECT_TRUE(DockerService::containerStats(client).empty());
    // The default answer means no owners and no failure to answer. A missing client is therefore
    // told apart from one that hangs, which sets the unanswered flag.
    EXPECT_EQ(DockerService::containerOwners(client), ContainerOwnersAnswer{});
}

TEST_F(FakeDocker, ListStatsAndOwners) {
    const auto client = fakeClient();
    auto list = DockerService::listContainers(client);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "web");
    EXPECT_EQ(DockerService::containerStats(client).at("abc"), (ContainerStats{"12.5%", "100MiB"}));

    std::filesystem::remove(log_);
    // inspect also reports db with PID 0, which is dropped, so only web is left under this
    // process's PID.
    EXPECT_EQ(DockerService::containerOwners(client),
              (ContainerOwnersAnswer{{{::getpid(), "web"}}, false}));
    // All IDs go to one inspect, in the order ps printed them.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "ps -q",
                           "inspect --format {{.State.Pid}}\t{{.Name}}\t{{.State.StartedAt}} abc "
                           "def"}));

    std::filesystem::remove(log_);
    setRunning("");
    EXPECT_EQ(DockerService::containerOwners(client), ContainerOwnersAnswer{});
    // With no running containers the work ends after ps, because inspect needs at least one ID.
    EXPECT_EQ(calls(), (std::vector<std::string>{"ps -q"}));
}

// Whether a native client is run at all depends on where it would look for a daemon.
TEST_F(FakeDocker, OwnersSkipTheClientOnlyWhenNoDaemonCanAnswer) {
    // A socket at the system path would make a daemon reachable whatever the environment below
    // says.
    if (::access("/var/run/docker.sock", F_OK) == 0) GTEST_SKIP() << "a daemon socket exists";
    const fs::path native = dir_ / "native-docker";
    // A copy of a real binary stands for a native client. The script is judged differently, since
    // it could reach containers by some other way.
    fs::copy_file("/bin/true", native);
    const auto script = writeClient("docker").string();
    const fs::path home = dir_ / "home", runtime = dir_ / "run";
    fs::create_directories(home / ".docker");
    fs::create_directories(runtime);
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    // All five variables are remembered and cleared before the test sets its own values. A
    // variable that was unset is stored as nullopt, so at the end it is unset again and not left
    // as an empty string.
    for (const char* name :
         {"HOME", "XDG_RUNTIME_DIR", "DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_CONFIG"}) {
        const char* v = std::getenv(name);
        saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
        ::unsetenv(name);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto config = [&](const std::string& json) {
        std::ofstream(home / ".docker" / "config.json") << json;
    };

    // Unreachable is claimed only when nothing points elsewhere: no config, or the "default"
    // context. Another context, a config that cannot be parsed, or a set DOCKER_HOST or
    // DOCKER_CONTEXT all mean the client has to be run to find out.
    EXPECT_TRUE(DockerService::daemonIsUnreachable(native));
    EXPECT_FALSE(DockerService::daemonIsUnreachable(script));  // a wrapper may need no daemon
    config(R"({"auths": {}, "currentContext": "default"})");
    EXPECT_TRUE(DockerService::daemonIsUnreachable(native));
    config(R"({"currentContext": "remote"})");
    EXPECT_FALSE(DockerService::daemonIsUnreachable(native));
    config("{not json");
    EXPECT_FALSE(DockerService::daemonIsUnreachable(native));
    fs::remove(home / ".docker" / "config.json");
    for (const char* name : {"DOCKER_HOST", "DOCKER_CONTEXT"}) {
        ::setenv(name, "x", 1);
        EXPECT_FALSE(DockerService::daemonIsUnreachable(native)) << name;
        ::unsetenv(name);
    }
    ::setenv("DOCKER_CONFIG", (dir_ / "elsewhere").c_str(), 1);
    // DOCKER_CONFIG moves the whole config folder, so the context must be read from there and not
    // from the home folder.
    fs::create_directories(dir_ / "elsewhere");
    std::ofstream(dir_ / "elsewhere" / "config.json") << R"({"currentContext": "desktop-linux"})";
    EXPECT_FALSE(DockerService::daemonIsUnreachable(native));
    ::unsetenv("DOCKER_CONFIG");
    // A rootless daemon's socket.
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = (runtime / "docker.sock").string();
    // A Unix socket address holds its path in a small fixed array. The path must be strictly
    // shorter than the array so that strcpy's closing NUL fits too.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    // bind alone creates the socket file. Nothing listens on it, so the check goes by the file
    // being there and not by a connection.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_FALSE(DockerService::daemonIsUnreachable(native));
    ::close(sock);
    // Closing a Unix socket leaves its file behind, so it is removed by hand before the next
    // check.
    fs::remove(path);

    // With nothing to reach, a wrapper script is still run.
    EXPECT_EQ(DockerService::containerOwners({{script}}).owners,
              (ContainerOwners{{::getpid(), "web"}}));

    for (const auto& [name, value] : saved) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

StrayProcess startContainerProcess(std::vector<std::string> argv = {"/usr/bin/docker", "compose",
                                                                    "up"}) {
    StrayOptions options;
    options.argv = std::move(argv);
    return StrayProcess::start(options);
}

// Describes a running stray as a scan would. The start time and executable are read from the live
// process, so the item fits the process that holds this PID now. If the exe link cannot be read,
// the error code keeps the call from throwing and the path is left empty.
ProcessItem containerItem(Pid pid, ProcessKind kind = ProcessKind::docker) {
    ProcessItem item;
    item.pid = pid;
    item.kind = kind;
    item.command = "/usr/bin/docker compose up";
    item.startTime = ProcReader::startTime(pid);
    std::error_code ec;
    item.executable = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    return item;
}

// A container's process, whatever its kind, is stopped through the client, and it counts as
// ended only once its pidfd says it has exited; a failed stop falls back to signals.
TEST_F(FakeDocker, KillStopsAnOwnedProcessAndSeesItGo) {
    using Kill::KillOutcome;
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        ProcessKind kind;
        bool owned;
        int stopStatus;
        bool stopEnds;
        KillOutcome outcome;
        bool stopped;  // the client was asked to stop "web"
    };
    const std::vector<std::string> ollama{"ollama", "serve"};
    // stopStatus is what the client exits with, and stopEnds says whether its stop really kills
    // the stray. With 0 and false the client claims success while the process runs on: the outcome
    // is notKilled and no signal follows. With 1 and false the stop has failed, so signals end it.
    // Without an owner entry the client is not called at all.
    const Case cases[] = {
        {"a stop that ends it",
         {},
         ProcessKind::docker,
         true,
         0,
         true,
         KillOutcome::confirmed,
         true},
        {"a stop that returns while it runs on",
         {},
         ProcessKind::docker,
         true,
         0,
         false,
         KillOutcome::notKilled,
         true},
        {"a failed stop falls back to signals",
         {},
         ProcessKind::docker,
         true,
         1,
         false,
         KillOutcome::confirmed,
         true},
        {"a container's LLM server", ollama, ProcessKind::llmServer, true, 0, true,
         KillOutcome::confirmed, true},
        {"no owner entry: signals alone",
         {},
         ProcessKind::docker,
         false,
         0,
         true,
         KillOutcome::confirmed,
         false},
    };
    const auto client = fakeClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log_);
        // stop-ends still holds the previous stray's PID, and left in place the script would send
        // a signal to that old number.
        fs::remove(dir_ / "stop-ends");
        setStopStatus(c.stopStatus);
        auto stray = c.argv.empty() ? startContainerProcess() : startContainerProcess(c.argv);
        // The PID is known only once the stray has started, and it must be on file before killAll
        // runs the client.
        if (c.stopEnds) setStopEnds(stray.pid());
        ContainerOwners owners;
        if (c.owned) owners[stray.pid()] = "web";
        auto results = Kill::killAll({containerItem(stray.pid(), c.kind)}, owners, nullptr, client);
        ASSERT_EQ(results.size(), 1u);
        const auto& result = results.front();
        EXPECT_EQ(result.outcome, c.outcome) << result.reason;
        // The owners are handed in, so the log shows no ps or inspect, only the stop by container
        // name when one was due.
        EXPECT_EQ(calls(),
                  c.stopped ? std::vector<std::string>{"stop web"} : std::vector<std::string>{});
        if (c.outcome == KillOutcome::confirmed) {
            EXPECT_TRUE(StrayProcess::waitForExit(stray.pid(), 1.0));
        } else {
            EXPECT_EQ(result.reason,
                      "docker stopped web, but PID " + std::to_string(stray.pid()) + " still runs");
            EXPECT_TRUE(StrayProcess::isAlive(stray.pid())) << "a stopped container was signalled";
        }
    }
}

TEST(DockerParse, StartTimes) {
    using namespace std::chrono;
    // Builds a moment on 1 May 2024 in UTC. The cast brings the nanosecond sum to the clock's own
    // duration, which the optional time points in the table need.
    const auto at = [](int h, int m, int sec, nanoseconds extra = {}) {
        return time_point_cast<system_clock::duration>(sys_days(year{2024} / 5 / 1) + hours(h) +
                                                       minutes(m) + seconds(sec) + extra);
    };
    struct Case {
        const char* text;
        std::optional<system_clock::time_point> time;
    };
    // An offset is subtracted to reach UTC: 12:30 at +02:30 and 08:00 at -02:00 are both 10:00.
    // Text without a zone, impossible dates such as 30 February, a point with no digits after it
    // and trailing junk give no time at all, not a guess.
    const Case cases[] = {
        {"2024-05-01T10:00:00Z", at(10, 0, 0)},
        {"2024-05-01T10:00:00.123456789Z", at(10, 0, 0, nanoseconds(123456789))},
        {"2024-05-01T10:00:00.5Z", at(10, 0, 0, milliseconds(500))},
        {"2024-05-01T12:30:00+02:30", at(10, 0, 0)},
        {"2024-05-01T08:00:00-02:00", at(10, 0, 0)},
        // Go's default form, as Podman prints it.
        {"2024-05-01 10:00:00.5 +0000 UTC", at(10, 0, 0, milliseconds(500))},
        {"2024-05-01 12:00:00 +0200 CEST", at(10, 0, 0)},
        {"2024-05-01 12:00:00 +0200", at(10, 0, 0)},
        {"2024-05-01 12:00:00 +02:00 CEST", std::nullopt},
        {"2024-05-01 12:00:00 +0200 CEST!", std::nullopt},
        {"2024-05-01T10:00:00", std::nullopt},  // no zone
        {"2024-02-30T10:00:00Z", std::nullopt},
        {"2024-05-01T25:00:00Z", std::nullopt},
        {"2024-05-01T10:00:00.Z", std::nullopt},
        {"2024-05-01 10:00:00Z", at(10, 0, 0)},
        {"+024-05-01T10:00:00Z", std::nullopt},
        {"", std::nullopt},
        {"2024-05-01T10:00:00Zjunk", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DockerOutput::parseTimestamp(c.text), c.time) << c.text;
    // A start that cannot be read does not drop the line: db is kept without a time, and
    // isContainersProcess then refuses it.
    EXPECT_EQ(
        DockerOutput::parseOwnerLines("7\t/web\t2024-05-01T10:00:00Z\n8\t/db\tnever\n"),
        (std::vector<DockerOutput::OwnerLine>{{7, "web", at(10, 0, 0)}, {8, "db", std::nullopt}}));
}

TEST(DockerParse, AnOwnerIsTheContainersProcessOnlyInOurNamespaceAndAtItsStart) {
    using namespace std::chrono;
    const system_clock::time_point started{seconds(1'700'000'000)};
    const DockerOutput::OwnerLine line{9, "prod-db", started};
    struct Case {
        std::optional<int> depth;
        std::optional<system_clock::time_point> processStart;
        bool same;
    };
    // The depth counts PID namespaces below ours. 0 and 1 can match, while 2 or an unknown depth
    // cannot. The start may differ a little, since the two times are taken separately: 4 seconds
    // later still matches, 6 seconds earlier does not. A process that was given a reused PID is
    // told apart by this.
    const Case cases[] = {
        {1, started - milliseconds(300), true},  // a container's own namespace, just before
        {0, started, true},                      // --pid=host
        {1, started + seconds(4), true},
        {1, started - seconds(6), false},  // another process that holds the number
        {0, started + hours(3), false},
        {2, started, false},  // deeper than a container of ours
        {std::nullopt, started, false},
        {1, std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DockerOutput::isContainersProcess(line, c.depth, c.processStart), c.same)
            << c.depth.value_or(-1);
    EXPECT_FALSE(DockerOutput::isContainersProcess({9, "prod-db", std::nullopt}, 1, started));
}

// Processes in PID namespaces below ours, as containers' processes are: `unshare` started
// `levels` deep, and the sleep at the bottom. Empty when no namespace can be made here.
struct NestedSleep {
    pid_t unshare = -1;
    pid_t sleeper = -1;
    explicit NestedSleep(int levels) {
        // For two levels the command line is unshare, unshare, sleep. Each unshare forks its child
        // into a new PID namespace, and --kill-child makes that child die with it.
        std::vector<std::string> args;
        for (int i = 0; i < levels; ++i)
            args.insert(args.end(), {"/usr/bin/unshare", "--pid", "--fork", "--kill-child"});
        args.insert(args.end(), {"/bin/sleep", "60"});
        // The pointers lead into the strings in args, so args must not change from here on.
        // posix_spawn needs the closing null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&unshare, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
        // The sleeper appears only after the chain of forks, so it is looked for up to 200 times,
        // 10 ms apart, about two seconds. If it does not turn up, sleeper stays -1 and the caller
        // can tell.
        for (int tries = 0; tries < 200 && sleeper < 0; ++tries) {
            // The search gives PIDs as this process sees them, which is how an inspect line has to
            // name them. The kernel ends comm with a newline, so the comparison includes it.
            for (pid_t pid : testing::descendantsOf(unshare))
                if (testing::readProcFile("/proc/" + std::to_string(pid) + "/comm") == "sleep\n")
                    sleeper = pid;
            if (sleeper < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The sleeper is killed directly, but only the outer unshare is waited for, because it alone
    // is this process's child.
    ~NestedSleep() {
        if (sleeper > 0) ::kill(sleeper, SIGKILL);
        if (unshare > 0) {
            ::kill(unshare, SIGKILL);
            ::waitpid(unshare, nullptr, 0);
        }
    }
};

// A daemon's PID counts only when the process under it here is the container's: the right
// namespace and the right start. Everything else is no owner, so no kill goes through Docker
// for it.
TEST_F(FakeDocker, OwnersTheDaemonReportsCountOnlyForTheContainersOwnProcess) {
    const auto client = fakeClient();
    const auto self = ProcNamespace::wallClockStart(::getpid()).value();
    // A PID nothing holds now: a child that has been reaped.
    pid_t gone = ::fork();
    // _exit ends the child without running the parent's exit handlers or writing out its copied
    // output buffers a second time.
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);

    struct Case {
        std::string name;
        pid_t pid;
        std::string startedAt;
        bool owner;
    };
    // Apart from the control, each row breaks one condition: the start is a minute off, is
    // Docker's zero time, cannot be read, or belongs to a PID that nothing holds.
    std::vector<Case> cases = {
        {"control", ::getpid(), testing::rfc3339(self), true},
        {"started-a-minute-later", ::getpid(), testing::rfc3339(self + std::chrono::minutes(1)),
         false},
        {"never-started", ::getpid(), "0001-01-01T00:00:00Z", false},
        {"unreadable-start", ::getpid(), "soon", false},
        {"no-such-pid-here", gone, testing::rfc3339(self), false},
    };
    // Both must live until the loop below has ended, since their destructors kill the processes
    // the added rows refer to.
    NestedSleep container(1), nested(2);
    if (container.sleeper > 0 && nested.sleeper > 0) {
        cases.push_back({"own-namespace", container.sleeper,
                         testing::rfc3339(ProcNamespace::wallClockStart(container.sleeper).value()),
                         true});
        cases.push_back({"two-namespaces-down", nested.sleeper,
                         testing::rfc3339(ProcNamespace::wallClockStart(nested.sleeper).value()),
                         false});
    } else {
        ADD_FAILURE() << "no PID namespace below the test's own could be made";
    }
    for (const auto& c : cases) {
        setInspect(std::to_string(c.pid) + "\t/" + c.name + "\t" + c.startedAt + "\n");
        const auto answer = DockerService::containerOwners(client);
        // A refused owner is still an answer. The unanswered flag is for a client that could not
        // be heard, not for one whose PID did not match.
        EXPECT_FALSE(answer.unanswered) << c.name;
        EXPECT_EQ(answer.owners.contains(c.pid), c.owner) << c.name;
    }
}

// A client that never answers is cut off: the owners are then unknown, which is said, rather
// than taken for "no container runs".
TEST_F(FakeDocker, AClientThatNeverAnswersIsCutOffAndSaysSo) {
    for (const char* verb : {"ps", "inspect"}) {
        const fs::path path = dir_ / (std::string("hung-") + verb);
        {
            std::ofstream script(path);
            // exec replaces the shell with the sleep, so the process that is cut off is the one
            // that hangs. In the inspect round ps has to print an ID first, or inspect would not
            // be reached.
            script << "#!/bin/sh\n"
                   << "if [ \"$1\" = " << verb << " ]; then exec sleep 60; fi\n"
                   << "if [ \"$1\" = ps ]; then echo abc; fi\n";
        }
        ::chmod(path.c_str(), 0755);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(DockerService::containerOwners({{path.string()}}),
                  (ContainerOwnersAnswer{{}, true}))
            << verb;
        // Far below the hung client's minute (a loose bound: the machine may be busy).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << verb;
    }
    // A client that fails at once answered: no container runs that it knows of.
    setRunning("");
    // ps prints no ID here, so the answer is an empty map with the flag unset, unlike the two hung
    // clients above.
    EXPECT_EQ(DockerService::containerOwners(fakeClient()), ContainerOwnersAnswer{});
}

}  // namespace
}  // namespace vorlent
