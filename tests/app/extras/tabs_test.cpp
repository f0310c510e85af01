// The Containers and Cleaned tabs drawn offscreen from fixture states: what a user would read
// in them, in order, and what their buttons send to the Docker client.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "CleanedTab.h"
#include "ContainersTab.h"
#include "PrivateRuntimeDir.h"
#include "TabStyle.h"
#include "UniqueName.h"
#include "vorlent/engine/CleanLogStore.h"
#include "vorlent/engine/ScanEngine.h"
#include "vorlent/engine/testing/Fakes.h"

using namespace vorlent;
using namespace vorlent::app;

// Readable failure messages for Qt strings.
void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Texts of the visible labels of a given object name, in layout (creation) order.
QStringList texts(const QWidget& root, const QString& name) {
    // Searches every depth and doesn't ask whether a label is visible, so a row waiting to be
    // deleted still counts until its deletion has run.
    QStringList out;
    for (auto* label : root.findChildren<QLabel*>(name)) out << label->text();
    return out;
}

// Gives an empty string both when the label is missing and when it is hidden, which is how the
// tests tell that the list is on screen. isVisibleTo looks only at the widgets up to the tab, so
// the tab's own window state doesn't matter.
QString emptyText(const QWidget& tab) {
    auto* label = tab.findChild<QLabel*>(QStringLiteral("tabEmptyState"));
    return label && label->isVisibleTo(&tab) ? label->text() : QString();
}

// A Docker client that keeps its own list of running containers: stop and rm take one out.
struct FakeDocker {
    // When false, no client path is found and both the list and the stats come back empty,
    // whatever the fields below hold.
    bool installed = true;
    std::vector<Container> running;
    ContainerStatsMap stats;
    // Argument lists of the commands run, in call order.
    std::vector<std::vector<std::string>> runs;
    int statsCalls = 0;

    // The callbacks hold a pointer to this object, so it must outlive the engine that uses them.
    // They read the fields on each call, so a test can change the fields after the engine is built
    // and see the effect at the next load.
    DockerBackend backend() {
        DockerBackend b;
        b.cliPath = [this]() -> std::optional<std::string> {
            if (!installed) return std::nullopt;
            return std::string("/usr/bin/docker");
        };
        b.listContainers = [this] { return installed ? running : std::vector<Container>{}; };
        b.containerStats = [this] {
            ++statsCalls;
            return installed ? stats : ContainerStatsMap{};
        };
        b.run = [this](const std::vector<std::string>& args) {
            runs.push_back(args);
            // Only rm takes a container out; stop is just recorded. The size is checked first so
            // that args[0] and args[1] exist.
            if (args.size() == 2 && args[0] == "rm")
                std::erase_if(running, [&](const Container& c) { return c.id == args[1]; });
            return Shell::Result{"", ""};
        };
        return b;
    }
};

Container container(std::string id, std::string name, std::optional<std::string> project,
                    std::string ports = "0.0.0.0:8080->80/tcp") {
    return {id, name, "nginx:1.27", "Up 5 minutes", ports, project};
}

class ContainersTabTest : public ::testing::Test {
  protected:
    // The Docker callbacks have to be in place before the environment is moved into the engine.
    void SetUp() override {
        auto env = world.environment();
        env.docker = docker.backend();
        engine = ScanEngine::create(std::move(env));
    }
    // Returns with the first load still pending. A test can check the loading state at once and
    // calls world.settle() to let the answer arrive.
    std::unique_ptr<ContainersTab> show() {
        auto tab = std::make_unique<ContainersTab>(engine->docker(), nullptr);
        tab->resize(320, ContainersTab::height);
        tab->show();  // the first load starts when the tab is shown
        return tab;
    }
    // Members are destroyed in reverse order: the engine goes first, while the fakes its callbacks
    // point into still exist.
    vorlent::testing::FakeWorld world;
    FakeDocker docker;
    std::shared_ptr<ScanEngine> engine;
};

TEST_F(ContainersTabTest, WithoutATrustedClientSaysSoWhateverElseIsKnown) {
    docker.installed = false;
    // A container is set although the client is missing, to show that the message doesn't depend
    // on what is running.
    docker.running = {container("a1", "web-1", "web")};
    auto tab = show();
    EXPECT_EQ(emptyText(*tab), QStringLiteral("Docker isn’t installed."));
    world.settle();
    EXPECT_EQ(emptyText(*tab), QStringLiteral("Docker isn’t installed."));
    EXPECT_TRUE(docker.runs.empty());
}

TEST_F(ContainersTabTest, LoadingThenEmptyThenListKeptDuringReload) {
    auto tab = show();
    EXPECT_EQ(emptyText(*tab), QStringLiteral("Loading…"));
    world.settle();
    EXPECT_EQ(emptyText(*tab), QStringLiteral("No running containers."));

    docker.running = {container("a1", "web-1", std::nullopt)};
    tab->refresh();
    world.settle();
    EXPECT_EQ(texts(*tab, "name"), QStringList{"web-1"});
    // A refresh with containers listed keeps the list on screen until the answer comes.
    tab->refresh();
    // Checked before settle, while the reload is still pending: neither the loading text nor an
    // empty list may replace the rows.
    EXPECT_EQ(emptyText(*tab), QString());
    EXPECT_EQ(texts(*tab, "name"), QStringList{"web-1"});
}

TEST_F(ContainersTabTest, GroupsByProjectInCodePointOrderThenUngroupedRows) {
    // The projects arrive unsorted and mixed with ungrouped containers, so the expected order
    // can't come from the input order.
    docker.running = {
        container("w1", "web-1", "web"), container("s1", "solo-1", std::nullopt, ""),
        container("a1", "api-1", "api"), container("z1", "zeta-1", "Zeta"),
        container("a2", "api-2", "api"), container("s2", "solo-2", std::nullopt),
    };
    docker.stats = {{"a1", {"0.15%", "12.5MiB"}}};
    auto tab = show();
    world.settle();

    // "Zeta" comes first because 'Z' (90) is below 'a' (97); an order that ignored case would put
    // it last.
    EXPECT_EQ(texts(*tab, "groupTitle"), (QStringList{"Zeta (1)", "api (2)", "web (1)"}));
    EXPECT_EQ(texts(*tab, "name"),
              (QStringList{"zeta-1", "api-1", "api-2", "web-1", "solo-1", "solo-2"}));

    // Headers sit directly above their rows.
    auto* list = tab->findChild<QWidget*>(QStringLiteral("containerRows"));
    ASSERT_NE(list, nullptr);
    QStringList sequence;
    // Only direct children are walked, in creation order, so headers and rows must be siblings for
    // this to see both. The cast skips children that aren't widgets, such as the layout.
    for (QObject* child : list->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (!w) continue;
        if (w->objectName() == "composeGroup")
            sequence << "# " + w->findChild<QLabel*>("groupTitle")->text();
        if (w->objectName() == "containerRow") sequence << w->findChild<QLabel*>("name")->text();
    }
    EXPECT_EQ(sequence, (QStringList{"# Zeta (1)", "zeta-1", "# api (2)", "api-1", "api-2",
                                     "# web (1)", "web-1", "solo-1", "solo-2"}));

    // Finds a row by its container id. The callers dereference the result unchecked, so the id
    // must be one of those listed above. The cast on the null pointer gives both returns the same
    // type, which the lambda's deduced return type requires.
    const auto row = [&](const QString& id) {
        for (auto* w : tab->findChildren<QWidget*>("containerRow"))
            if (w->property("containerId").toString() == id) return w;
        return static_cast<QWidget*>(nullptr);
    };
    // No ports line for a container without published ports; stats only where sampled.
    EXPECT_EQ(texts(*row("s1"), "ports"), QStringList{});
    EXPECT_EQ(texts(*row("a1"), "ports"), QStringList{"0.0.0.0:8080->80/tcp"});
    EXPECT_EQ(texts(*row("a1"), "stats"), QStringList{"0.15% · 12.5MiB"});
    EXPECT_EQ(texts(*row("a2"), "stats"), QStringList{});
    EXPECT_EQ(texts(*row("a2"), "status"), QStringList{"Up 5 minutes"});

    // Buttons come in creation order, so the comparison below also fixes their order within the
    // row.
    const auto tooltips = [&](const QString& id) {
        QStringList out;
        for (auto* b : row(id)->findChildren<QToolButton*>()) out << b->toolTip();
        return out;
    };
    EXPECT_EQ(tooltips("w1"),
              (QStringList{"Restart web-1", "Stop web-1", "Stop and remove web-1"}));
}

TEST_F(ContainersTabTest, StopAndRemoveRunsStopThenRmAndRedrawsWithFreshStats) {
    docker.running = {container("a1", "api-1", "api"), container("w1", "web-1", "web")};
    auto tab = show();
    world.settle();
    // The first load has already sampled stats, so the check at the end counts from here.
    const int statsBefore = docker.statsCalls;

    QToolButton* remove = nullptr;
    for (auto* w : tab->findChildren<QWidget*>("containerRow"))
        if (w->property("containerId") == "a1") remove = w->findChild<QToolButton*>("remove");
    ASSERT_NE(remove, nullptr);
    remove->click();
    world.settle();
    QCoreApplication::processEvents();  // the old rows go away once the click has returned

    // The order matters: docker rm refuses a container that is still running unless it is forced.
    EXPECT_EQ(docker.runs, (std::vector<std::vector<std::string>>{{"stop", "a1"}, {"rm", "a1"}}));
    EXPECT_EQ(texts(*tab, "name"), QStringList{"web-1"});
    EXPECT_EQ(texts(*tab, "groupTitle"), QStringList{"web (1)"});
    // Exactly one more sample: the list reloads once for the whole action, not once after each
    // command.
    EXPECT_EQ(docker.statsCalls, statsBefore + 1);
}

class CleanedTabTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The unique part separates concurrent runs and the test name separates the tests of one
        // run, so no two share a log file.
        dir = std::filesystem::temp_directory_path() /
              (vorlent::testing::uniqueName("vorlent-cleaned-") + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        store = std::make_unique<CleanLogStore>(dir / "clean-log.json");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Builds an event that is ageSeconds older than the fixture's now, cut to whole seconds. An
    // age of 300 lies exactly five minutes back.
    CleanEvent event(std::string kind, std::string project, std::int64_t rssKB, double ageSeconds) {
        return {std::move(kind), std::move(project), rssKB,
                std::chrono::time_point_cast<std::chrono::seconds>(
                    now - std::chrono::duration_cast<Timestamp::duration>(
                              std::chrono::duration<double>(ageSeconds)))};
    }
    std::unique_ptr<CleanedTab> show() {
        // The tab takes its time from the fixture, so ages don't drift while a test runs. The
        // callback captures the fixture, which outlives the tab each test holds.
        auto tab = std::make_unique<CleanedTab>(*store, nullptr, [this] { return now; });
        tab->resize(320, CleanedTab::height);
        tab->show();
        return tab;
    }
    std::filesystem::path dir;
    std::unique_ptr<CleanLogStore> store;
    // Taken once when the fixture is built, in whole seconds, and shared by the events and the
    // tab's clock.
    Timestamp now =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
};

TEST_F(CleanedTabTest, EmptyLogShowsOnlyTheEmptyState) {
    auto tab = show();
    EXPECT_EQ(emptyText(*tab), QStringLiteral("No cleaned processes yet."));
    // The content must not exist at all here, not merely be hidden.
    EXPECT_EQ(tab->findChild<QWidget*>("cleanedContent"), nullptr);
}

TEST_F(CleanedTabTest, WeekStripChipsAndNewestFiftyRowsNewestFirst) {
    const double day = 86400;
    // Ten old events (outside the week), then fifty within it, oldest first as the log keeps them.
    for (int i = 0; i < 10; ++i)
        store->record(event("vite", "old-" + std::to_string(i), 1024, 30 * day - i));
    const char* kinds[] = {"nextjs", "API server", "pytest", "vitest", "jest"};
    // Ages run from 3000 s for p0 down to 3000 - 49 * 60 = 60 s for p49. Only p49 has a size, 2048
    // KB, and its kind is kinds[49 % 5], which is jest.
    for (int i = 0; i < 50; ++i)
        store->record(
            event(kinds[i % 5], "p" + std::to_string(i), i == 49 ? 2048 : 0, 3000 - i * 60));
    auto tab = show();

    EXPECT_EQ(emptyText(*tab), QString());
    // Sixty events are stored, but the ten from about 30 days ago lie outside the week.
    EXPECT_EQ(texts(*tab, "cleanedCount"), QStringList{"50 cleaned"});
    // 2048 KB from p49 alone. The old events hold 1024 KB each and would raise this to 12 MB if
    // they counted.
    EXPECT_EQ(texts(*tab, "reclaimed"), QStringList{"~2 MB reclaimed"});
    EXPECT_EQ(texts(*tab, "kindChip").size(), 3);  // five kinds in the window, three chips

    const QStringList projects = texts(*tab, "project");
    ASSERT_EQ(projects.size(), 50);
    EXPECT_EQ(projects.first(), "p49");  // newest first
    EXPECT_EQ(projects.last(), "p0");    // the ten old ones fall off the list
    const QStringList names = texts(*tab, "name");
    EXPECT_EQ(names.first(), "Jest");
    EXPECT_TRUE(names.contains("Next.js"));     // a kind's label
    EXPECT_TRUE(names.contains("API server"));  // a custom rule's label as stored
    EXPECT_EQ(texts(*tab, "ram").first(), "2 MB");
    EXPECT_FALSE(texts(*tab, "when").first().isEmpty());
}

TEST_F(CleanedTabTest, OnlyOldEventsShowAnEmptyWeekButStillListTheRows) {
    // Eight days is one day past the week, so neither the count nor the 4096 KB may reach the
    // weekly figures, while the row stays in the list.
    store->record(event("nextjs", "shop", 4096, 8 * 86400));
    auto tab = show();
    EXPECT_EQ(texts(*tab, "cleanedCount"), QStringList{"0 cleaned"});
    EXPECT_EQ(texts(*tab, "reclaimed"), QStringList{"~0 KB reclaimed"});
    EXPECT_TRUE(texts(*tab, "kindChip").isEmpty());
    EXPECT_EQ(texts(*tab, "name"), QStringList{"Next.js"});
}

TEST_F(CleanedTabTest, RedrawsWhenTheStoreRecords) {
    auto tab = show();
    // Recorded after the tab has drawn its empty state, so what follows can only come from a
    // redraw.
    store->record(event("pytest", "api", 512, 5 * 60));
    // Lets the redraw finish before the labels are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(emptyText(*tab), QString());
    EXPECT_EQ(texts(*tab, "name"), QStringList{"pytest"});
    // 5 * 60 seconds by the fixture's clock. The wording is English because main sets the locale.
    EXPECT_EQ(texts(*tab, "when"), QStringList{"5 min. ago"});
}

}  // namespace

int main(int argc, char** argv) {
    // Both variables must be set before QApplication exists: the platform is chosen during its
    // construction, and the expected texts depend on the locale.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("LC_ALL", "en_US.UTF-8");
    // Declared before the application, so it is destroyed after it.
    vorlent::testing::PrivateRuntimeDir runtime;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
