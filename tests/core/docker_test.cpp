#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "StrayProcess.h"
#include "UniqueName.h"
#include "Users.h"
#include "vorlent/DockerCore.h"
#include "vorlent/DockerService.h"
#include "vorlent/KillCore.h"

namespace vorlent {
namespace {

namespace fs = std::filesystem;
using testing::StrayOptions;
using testing::StrayProcess;

// ---- parsers ----

TEST(DockerParse, ContainerLines) {
    Container shop{"abc123", "web", "nginx:1", "Up 2 minutes", "0.0.0.0:80->80/tcp", "shop"};
    EXPECT_EQ(DockerCore::parseLine("abc123\tweb\tnginx:1\tUp 2 minutes\t0.0.0.0:80->80/tcp\tshop"),
              shop);
    // Only the ID and the project are trimmed; extra fields are ignored.
    Container spaced{"abc", " web ", "img", "Up", "", std::nullopt};
    EXPECT_EQ(DockerCore::parseLine(" abc \t web \timg\tUp\t\t   "), spaced);
    EXPECT_EQ(DockerCore::parseLine("abc\t web \timg\tUp\t\t\textra"), spaced);
    EXPECT_EQ(DockerCore::parseLine("abc\tweb\timg\tUp\t"), std::nullopt);  // five fields
    EXPECT_EQ(DockerCore::parseLine("  \tweb\timg\tUp\t\tshop"), std::nullopt);
    EXPECT_EQ(DockerCore::parseLine(""), std::nullopt);

    auto list = DockerCore::parsePS("\na\tn1\ti\ts\tp\t\n\nbad line\nb\tn2\ti\ts\tp\tproj\n\n");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "a");
    EXPECT_EQ(list[1].composeProject, "proj");
}

TEST(DockerParse, Stats) {
    auto stats = DockerCore::parseStats(
        "abc\t 12.5% \t100MiB / 2GiB\n"
        "def\t0.1%\t 5MiB \n"
        "short\t1%\n"
        " \t1%\t1MiB\n"
        "abc\t3%\t7MiB / 1GiB\textra\n");
    ContainerStatsMap expected{{"abc", {"3%", "7MiB"}}, {"def", {"0.1%", "5MiB"}}};
    EXPECT_EQ(stats, expected);
    EXPECT_EQ(DockerCore::parseStats("abc\t 12.5% \t100MiB / 2GiB").at("abc"),
              (ContainerStats{"12.5%", "100MiB"}));
}

TEST(DockerParse, Owners) {
    auto owners = DockerCore::parseContainerOwners(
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
    ContainerOwners expected{{4242, "db"}, {4343, "cache"}, {77, "plus"}, {5000, "second"}};
    EXPECT_EQ(owners, expected);
    EXPECT_TRUE(DockerCore::parseContainerOwners("").empty());
}

// ---- trust rule ----

TEST(DockerTrust, OwnershipRule) {
    struct Case {
        std::uint32_t owner;
        std::uint16_t mode;
        bool trusted;
    };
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
        dir_ = fs::temp_directory_path() /
               (testing::uniqueName("vorlent-docker-") + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_ = dir_ / "calls.log";
        setStopStatus(0);
        setRunning("abc\ndef\n");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A stand-in client that records each call's arguments, one line per call.
    fs::path writeClient(const std::string& name, mode_t mode = 0755) {
        fs::path path = dir_ / name;
        std::ofstream script(path);
        script << "#!/bin/sh\n"
               << "printf '%s\\n' \"$*\" >> '" << log_.string() << "'\n"
               << "case \"$1\" in\n"
               << "  ps) if [ \"$2\" = -q ]; then cat '" << (dir_ / "running").string()
               << "'; else printf 'abc\\tweb\\tnginx\\tUp 2 minutes\\t80/tcp\\tshop\\n'; fi ;;\n"
               << "  inspect) printf '4242\\t/web\\n0\\t/db\\n' ;;\n"
               << "  stats) printf 'abc\\t 12.5%% \\t100MiB / 2GiB\\n' ;;\n"
               << "  stop) exit $(cat '" << (dir_ / "stop-status").string() << "') ;;\n"
               << "esac\n";
        script.close();
        ::chmod(path.c_str(), mode);
        return path;
    }
    // A client whose one candidate is the stand-in.
    DockerService::Client fakeClient() { return {{writeClient("docker").string()}}; }
    void setStopStatus(int status) { std::ofstream(dir_ / "stop-status") << status << "\n"; }
    void setRunning(const std::string& ids) { std::ofstream(dir_ / "running") << ids; }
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

    if (vorlent::testing::canActAsNobody()) {
        // A trusted-looking link to a file of another owner is judged by its target.
        auto foreign = writeClient("foreign");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        fs::create_symlink(foreign, dir_ / "link-to-foreign");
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
    EXPECT_EQ(DockerService::cliPath(client), fs::canonical(good).string());
    EXPECT_TRUE(DockerService::isInstalled(client));

    // Checked anew on every call.
    fs::remove(good);
    EXPECT_EQ(DockerService::cliPath(client), std::nullopt);
}

TEST_F(FakeDocker, NoClientGivesEmptyResultsAndRunsNothing) {
    const DockerService::Client client{{(dir_ / "missing").string()}};
    EXPECT_FALSE(DockerService::isInstalled(client));
    EXPECT_EQ(DockerService::run({"ps"}, client), (Shell::Result{"", false}));
    EXPECT_TRUE(DockerService::listContainers(client).empty());
    EXPECT_TRUE(DockerService::containerStats(client).empty());
    EXPECT_TRUE(DockerService::containerOwners(client).empty());
}

TEST_F(FakeDocker, ListStatsAndOwners) {
    const auto client = fakeClient();
    auto list = DockerService::listContainers(client);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "web");
    EXPECT_EQ(DockerService::containerStats(client).at("abc"), (ContainerStats{"12.5%", "100MiB"}));

    std::filesystem::remove(log_);
    EXPECT_EQ(DockerService::containerOwners(client), (ContainerOwners{{4242, "web"}}));
    // All IDs go to one inspect, in the order ps printed them.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "ps -q", "inspect --format {{.State.Pid}}\t{{.Name}} abc def"}));

    std::filesystem::remove(log_);
    setRunning("");
    EXPECT_TRUE(DockerService::containerOwners(client).empty());
    EXPECT_EQ(calls(), (std::vector<std::string>{"ps -q"}));
}

// Whether a native client is run at all depends on where it would look for a daemon.
TEST_F(FakeDocker, OwnersSkipTheClientOnlyWhenNoDaemonCanAnswer) {
    if (::access("/var/run/docker.sock", F_OK) == 0) GTEST_SKIP() << "a daemon socket exists";
    const fs::path native = dir_ / "native-docker";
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
    fs::create_directories(dir_ / "elsewhere");
    std::ofstream(dir_ / "elsewhere" / "config.json") << R"({"currentContext": "desktop-linux"})";
    EXPECT_FALSE(DockerService::daemonIsUnreachable(native));
    ::unsetenv("DOCKER_CONFIG");
    // A rootless daemon's socket.
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = (runtime / "docker.sock").string();
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_FALSE(DockerService::daemonIsUnreachable(native));
    ::close(sock);
    fs::remove(path);

    // With nothing to reach, a wrapper script is still run.
    EXPECT_EQ(DockerService::containerOwners({{script}}), (ContainerOwners{{4242, "web"}}));

    for (const auto& [name, value] : saved) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

StrayProcess startContainerProcess() {
    StrayOptions options;
    options.argv = {"/usr/bin/containerd-shim-standin", "-namespace", "moby"};
    return StrayProcess::start(options);
}

ProcessItem dockerItem(Pid pid) {
    ProcessItem item;
    item.pid = pid;
    item.kind = ProcessKind::docker;
    item.command = "/usr/bin/containerd-shim-standin -namespace moby";
    item.startTime = KillCore::startTime(pid);
    return item;
}

TEST_F(FakeDocker, KillStopsAnOwnedContainerWithoutSignalling) {
    const auto client = fakeClient();
    auto stray = startContainerProcess();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KillCore::kill(dockerItem(stray.pid()), {{stray.pid(), "web"}}, client),
              KillCore::KillOutcome::confirmed);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::duration<double>(KillCore::gracePeriod));
    EXPECT_EQ(calls(), (std::vector<std::string>{"stop web"}));
    EXPECT_TRUE(StrayProcess::isAlive(stray.pid())) << "a stopped container was also signalled";
}

TEST_F(FakeDocker, KillFallsBackToSignalsWhenStopFails) {
    const auto client = fakeClient();
    setStopStatus(1);
    auto stray = startContainerProcess();
    EXPECT_EQ(KillCore::kill(dockerItem(stray.pid()), {{stray.pid(), "web"}}, client),
              KillCore::KillOutcome::confirmed);
    EXPECT_EQ(calls(), (std::vector<std::string>{"stop web"}));
    EXPECT_FALSE(StrayProcess::isAlive(stray.pid()));

    // Without an owner entry the client is not asked at all.
    std::filesystem::remove(log_);
    auto other = startContainerProcess();
    EXPECT_EQ(KillCore::kill(dockerItem(other.pid()), {}, client),
              KillCore::KillOutcome::confirmed);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(StrayProcess::isAlive(other.pid()));
}

}  // namespace
}  // namespace vorlent
