// One real scan and one real clean through the engine: real tools, real processes, real
// threads, a real clean-log file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <unordered_set>

#include "StrayProcess.h"
#include "UniqueName.h"
#include "vorlent/CleanLogFile.h"
#include "vorlent/ProcessSource.h"
#include "vorlent/engine/Backend.h"
#include "vorlent/engine/testing/Fakes.h"

namespace vorlent {
namespace {

using namespace std::chrono_literals;
using testing::StrayOptions;
using testing::StrayProcess;

TEST(EngineIntegration, RealScanFindsAStrayAndCleanAllEndsAndLogsIt) {
    auto root = std::filesystem::temp_directory_path() / testing::uniqueName("vorlent-engine-it-");
    auto project = root / "home" / "shop";
    std::filesystem::create_directories(project / "node_modules" / ".bin");
    std::filesystem::create_directories(root / "data");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);

    StrayOptions options;
    options.argv = {"node", (project / "node_modules/.bin/vitest").string(), "--watch"};
    options.cwd = project.string();
    options.parent = StrayOptions::Parent::init;
    auto stray = StrayProcess::start(options);

    auto main = std::make_shared<testing::BlockingMainLoop>();
    auto notifier = std::make_shared<testing::FakeNotifier>();
    notifier->status = AuthorizationStatus::authorized;
    Environment env;
    env.preferences = std::make_shared<testing::MemoryPreferencesStore>();
    env.main = main;
    auto userPool = std::make_shared<testing::ThreadPool>();
    auto defaultPool = std::make_shared<testing::ThreadPool>();
    env.userInitiatedPool = userPool;
    env.defaultPool = defaultPool;
    env.notifications = notifier;
    env.scanBackend = ScanBackend::real(makeProcessSource(ProcessSource::Kind::builtIn));
    env.home = (root / "home").string();
    env.cleanLogFile = root / "data" / "Vorlent" / "clean-log.json";
    {
        auto engine = ScanEngine::create(env);
        // Old from one second on, so an orphaned test runner without a terminal is safe.
        engine->settings().setElapsedThreshold(1);
        // A real clean ends every safe stray on the machine. Confine it to ours: every other
        // kind is off, and every folder outside this test's home is protected.
        std::unordered_set<ProcessKind> others;
        for (auto kind : ProcessKinds::allCases())
            if (kind != ProcessKind::vitest) others.insert(kind);
        engine->settings().setDisabledKinds(others);
        const auto elsewhere = testing::foldersOutside((root / "home").string());
        engine->settings().setProtectedProjects(elsewhere);

        // The listing counts whole seconds: let the stray turn one second old.
        ASSERT_TRUE(StrayProcess::waitUntilOld(stray.pids()));

        auto find = [&]() -> const ProcessItem* {
            for (const auto& item : engine->scanCycle().items())
                if (item.pid == stray.pid()) return &item;
            return nullptr;
        };
        engine->scanCycle().scan();
        ASSERT_TRUE(main->runUntil([&] { return !engine->scanCycle().isScanning(); }, 60s));
        const ProcessItem* item = find();
        ASSERT_NE(item, nullptr) << "the stray was not listed";
        EXPECT_EQ(item->kind, ProcessKind::vitest);
        ASSERT_EQ(item->bucket(), Bucket::safe);
        ASSERT_TRUE(engine->scanCycle().cwds().count(stray.pid()));
        EXPECT_EQ(engine->scanCycle().cwds().at(stray.pid()).fullPath, "~/shop");

        // Protected: clean-all leaves it alone.
        engine->settings().setProtectedProjects({"~/shop/"});
        EXPECT_TRUE(engine->scanCycle().isProtected(*item));
        engine->settings().setProtectedProjects(elsewhere);
        for (const auto& other : engine->cleaning().sweepableSafeItems())
            ASSERT_EQ(other.pid, stray.pid()) << "a safe stray that is not ours: " << other.command;

        std::optional<CleanSummary> summary;
        engine->cleaning().cleanAllSafe([&](CleanSummary s) { summary = s; });
        ASSERT_TRUE(main->runUntil([&] { return summary.has_value(); }, 60s));
        EXPECT_EQ(summary->requested, 1);
        EXPECT_EQ(summary->cleaned, 1);
        EXPECT_TRUE(StrayProcess::waitForExit(stray.pid(), 5));

        auto logged = CleanLogFile::load(env.cleanLogFile, 1000);
        bool found = std::any_of(logged.begin(), logged.end(), [](const CleanEvent& e) {
            return e.kind == "vitest" && e.projectLabel == "shop";
        });
        EXPECT_TRUE(found);
        EXPECT_EQ(engine->cleanLog().events(), logged);

        // The rescan that followed drops it from the list.
        ASSERT_TRUE(main->runUntil([&] { return !engine->scanCycle().isScanning(); }, 60s));
        EXPECT_EQ(find(), nullptr);
    }
    userPool.reset();  // joins the workers
    defaultPool.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace vorlent
