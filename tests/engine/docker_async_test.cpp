// The asynchronous Docker layer and the Containers tab model, over a scripted client.
#include <gtest/gtest.h>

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
            return Shell::Result{"", args[0] != "stop"};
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

}  // namespace
}  // namespace vorlent
