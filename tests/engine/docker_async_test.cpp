// The asynchronous Docker layer and the Containers tab model, over a scripted client.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Rfc3339.h"
#include "StrayProcess.h"
#include "UniqueName.h"
#include "vorlent/Kill.h"
#include "vorlent/ProcNamespace.h"
#include "vorlent/ProcReader.h"
#include "vorlent/engine/ContainersView.h"
#include "vorlent/engine/testing/Fakes.h"

namespace vorlent {
namespace {

using testing::FakeMainLoop;
using testing::ManualPool;
using Args = std::vector<std::string>;

struct DockerFixture : ::testing::Test {
    std::shared_ptr<FakeMainLoop> main = std::make_shared<FakeMainLoop>();
    std::shared_ptr<ManualPool> pool = std::make_shared<ManualPool>();
    bool installed = true;
    std::vector<Args> ran;
    std::vector<Container> running{{"c1", "web-1", "nginx", "Up", "", "web"}};
    ContainerStatsMap stats{{"c1", {"0.15%", "12.5MiB"}}};

    AsyncDockerService service() {
        DockerBackend b;
        b.cliPath = [this] {
            return installed ? std::optional<std::string>("/usr/bin/docker") : std::nullopt;
        };
        b.listContainers = [this] { return installed ? running : std::vector<Container>{}; };
        b.containerStats = [this] { return stats; };
        b.run = [this](const Args& args) {
            ran.push_back(args);
            if (args[0] == "rm") running.clear();
            return Shell::Result{"", args[0] != "stop" ? "" : "docker stop failed"};
        };
        return AsyncDockerService(pool, main, b);
    }
    void settle() {
        while (pool->runAll() + main->runPending()) {
        }
    }
};

TEST_F(DockerFixture, RemoveStopsThenRemovesThenRefreshesOnTheMainThread) {
    auto docker = service();
    std::optional<std::vector<Container>> got;
    docker.remove("c1", [&](std::vector<Container> l) { got = l; });
    pool->runAll();
    EXPECT_FALSE(got);
    main->runPending();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(ran, (std::vector<Args>{{"stop", "c1"}, {"rm", "c1"}}))
        << "rm runs after a failed stop";

    ran.clear();
    docker.restart("c9", [](auto) {});
    docker.stop("c9", [](auto) {});
    settle();
    EXPECT_EQ(ran, (std::vector<Args>{{"restart", "c9"}, {"stop", "c9"}}));
}

TEST_F(DockerFixture, WithoutATrustedClientNothingRunsAndAnswersAreEmpty) {
    installed = false;
    auto docker = service();
    std::optional<std::vector<Container>> list, after;
    std::optional<ContainerStatsMap> st;
    docker.list([&](auto l) { list = l; });
    docker.stats([&](auto s) { st = s; });
    docker.remove("c1", [&](auto l) { after = l; });
    settle();
    EXPECT_TRUE(ran.empty());
    ASSERT_TRUE(list && st && after);
    EXPECT_TRUE(list->empty() && st->empty() && after->empty());
}

TEST_F(DockerFixture, ContainersModelLoadsAndIgnoresAnswersAfterItIsDropped) {
    auto docker = service();
    auto model = ContainersModel::create(docker);
    int changes = 0;
    auto sub = model->observe([&] { ++changes; });
    EXPECT_EQ(model->body(), ContainersView::Body::empty);
    model->load();
    EXPECT_EQ(model->body(), ContainersView::Body::loading);
    settle();
    EXPECT_EQ(model->body(), ContainersView::Body::list);
    EXPECT_EQ(model->stats(), stats);
    EXPECT_EQ(model->composeGroups().size(), 1u);

    // Refresh with containers listed: the list stays visible while loading.
    model->reload();
    EXPECT_EQ(model->body(), ContainersView::Body::list);
    settle();

    model->remove("c1");
    settle();
    EXPECT_TRUE(model->containers().empty());
    EXPECT_EQ(model->body(), ContainersView::Body::empty);
    EXPECT_GT(changes, 4);

    model->load();
    model.reset();
    settle();  // answers for a dropped tab go nowhere

    installed = false;
    auto fresh = ContainersModel::create(docker);
    EXPECT_EQ(fresh->body(), ContainersView::Body::notInstalled);
}

// The real backends run the client they were built with, and only that one: the owners a scan
// found and the stop of their container go to the same client.
TEST(RealDockerBackends, AskTheClientTheyHold) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "vorlent-engine-docker-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern, log = dir / "calls.log", client = dir / "docker";
    struct Removed {
        fs::path path;
        ~Removed() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } removed{dir};
    // A name no real container has, should a backend reach past its client after all.
    const std::string name = testing::uniqueName("vorlent-standin-");
    // The container's main process: what the client reports is this very process, with the
    // start time it really had.
    testing::StrayOptions options;
    options.argv = {"/usr/bin/containerd-shim-standin"};
    auto stray = testing::StrayProcess::start(options);
    {
        std::ofstream script(client);
        script << "#!/bin/sh\n"
               << "printf '%s\\n' \"$*\" >> '" << log.string() << "'\n"
               << "case \"$1\" in\n"
               << "  ps) if [ \"$2\" = -q ]; then echo abc; else printf 'abc\\t" << name
               << "\\tnginx\\tUp\\t\\t\\n'; fi ;;\n"
               << "  inspect) printf '" << stray.pid() << "\\t/" << name << "\\t"
               << testing::rfc3339(ProcNamespace::wallClockStart(stray.pid()).value())
               << "\\n' ;;\n"
               << "  stats) printf 'abc\\t1%%\\t2MiB / 1GiB\\n' ;;\n"
               << "  stop) kill \"$(cat '" << (dir / "stopped-pid").string() << "')\" ;;\n"
               << "esac\n";
    }
    ::chmod(client.c_str(), 0755);
    const DockerService::Client docker{{client.string()}};
    // The first word of each call since the last look.
    auto calls = [&] {
        std::vector<std::string> verbs;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            verbs.push_back(line.substr(0, line.find(' ')));
        fs::remove(log);
        return verbs;
    };
    using Verbs = std::vector<std::string>;

    auto backend = DockerBackend::real(docker);
    EXPECT_EQ(backend.cliPath(), fs::canonical(client).string());
    ASSERT_EQ(backend.listContainers().size(), 1u);
    EXPECT_EQ(backend.containerStats().at("abc"), (ContainerStats{"1%", "2MiB"}));
    EXPECT_FALSE(backend.run({"restart", "abc"}).failed());
    EXPECT_EQ(calls(), (Verbs{"ps", "stats", "restart"}));

    // A script client needs no daemon, so the owners are asked of it.
    EXPECT_EQ(ScanBackend::real(makeProcessSource(ProcessSource::Kind::builtIn), docker)
                  .steps.containerOwners()
                  .owners,
              (ContainerOwners{{stray.pid(), name}}));
    EXPECT_EQ(calls(), (Verbs{"ps", "inspect"}));

    ProcessItem item;
    item.pid = stray.pid();
    item.kind = ProcessKind::docker;
    item.command = "/usr/bin/containerd-shim-standin";
    item.startTime = ProcReader::startTime(stray.pid());
    // The stand-in's stop ends the process, as the daemon ends a container's: only then is
    // it ended.
    std::ofstream(dir / "stopped-pid") << stray.pid() << "\n";
    EXPECT_EQ(realKill(docker)({item}, {{stray.pid(), name}}),
              (std::vector<Kill::KillResult>{{Kill::KillOutcome::confirmed, ""}}));
    EXPECT_EQ(calls(), (Verbs{"stop"}));
    EXPECT_FALSE(testing::StrayProcess::isAlive(stray.pid()));
}

}  // namespace
}  // namespace vorlent
