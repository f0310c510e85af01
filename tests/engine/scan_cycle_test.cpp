// The scan cycle: dropping, publish order, new-stray notifications, dismiss/rescan, open files,
// protection.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "vorlent/engine/testing/Fakes.h"

namespace vorlent {
namespace {

using testing::FakeWorld;
using testing::makeItem;
using F = ScanEngine::Field;

std::vector<Pid> pidsOf(const std::vector<ProcessItem>& items) {
    std::vector<Pid> out;
    for (const auto& i : items) out.push_back(i.pid);
    return out;
}

TEST(ScanCycle, ScanWhileInFlightIsDroppedAndPublishTellsOnceWhenStored) {
    FakeWorld world;
    world.enumerated = {makeItem(10), makeItem(11)};
    world.listening = {{10, {5173}}};
    world.owners = {{11, "web-1"}};
    world.cwds = {{10, ProcessCwd{"web", "~/web", "~/web"}}};
    world.table = {{10, ProcessNode{1, "zsh"}}};
    auto engine = world.makeEngine();

    using Changes = ScanEngine::Changes;
    std::vector<Changes> told;
    std::vector<std::pair<bool, std::size_t>> seen;  // isScanning, items, when told
    auto sub = engine->subscribe([&](const Changes& changes) {
        told.push_back(changes);
        seen.emplace_back(engine->scanCycle().isScanning(), engine->scanCycle().items().size());
    });
    engine->scanCycle().scan();
    engine->scanCycle().scan();
    world.main->advance(120);  // a tick during the scan is dropped too
    EXPECT_TRUE(engine->scanCycle().isScanning());
    EXPECT_EQ(world.userInitiated->pendingCount(), 1u);
    EXPECT_TRUE(engine->scanCycle().items().empty());  // nothing is written before the publish step

    world.settle();
    EXPECT_FALSE(engine->scanCycle().isScanning());
    EXPECT_EQ(told, (std::vector<Changes>{{F::isScanning},
                                          {F::items, F::listeningPorts, F::containerOwners, F::cwds,
                                           F::processTable, F::isScanning}}));
    EXPECT_EQ(seen, (std::vector<std::pair<bool, std::size_t>>{{true, 0}, {false, 2}}))
        << "told once the values are stored";
    EXPECT_EQ(pidsOf(engine->scanCycle().items()), (std::vector<Pid>{10, 11}));  // core order kept
    EXPECT_EQ(engine->scanCycle().listeningPorts(), world.listening);
    EXPECT_EQ(engine->scanCycle().containerOwners(), world.owners);
    EXPECT_EQ(engine->scanCycle().cwds(), world.cwds);
    EXPECT_EQ(engine->scanCycle().processTable(), world.table);
    EXPECT_EQ(engine->scanCycle().scanHistory().samples(10, makeItem(10).startTime).size(), 1u);
    EXPECT_EQ(engine->scanCycle().previousPIDs(), (std::unordered_set<Pid>{10, 11}));

    world.scanNow(*engine);  // a new scan is accepted once the last one published
    EXPECT_EQ(world.enumerateCalls.size(), 2u);
}

TEST(ScanCycle, InputsSplitIgnoreRulesAndScopedOnesFilterByFolder) {
    FakeWorld world;
    world.enumerated = {makeItem(1), makeItem(2)};
    world.cwds = {{1, ProcessCwd{"a", "~/work/a", std::nullopt}},
                  {2, ProcessCwd{"b", "~/play/b", std::nullopt}}};
    auto engine = world.makeEngine();
    engine->settings().setIgnoredNames({"server.js @ ~/work", "redis", "   "});
    engine->settings().setDisabledKinds({ProcessKind::jest});
    engine->settings().setElapsedThreshold(99);
    world.scanNow(*engine);

    ASSERT_EQ(world.enumerateCalls.size(), 1u);
    const auto& in = world.enumerateCalls[0];
    EXPECT_EQ(in.plainIgnoreNames, std::vector<std::string>{"redis"});
    ASSERT_EQ(in.scopedIgnoreRules.size(), 1u);
    EXPECT_EQ(in.elapsedThreshold, 99);
    EXPECT_EQ(in.disabledKinds, ScanRules::KindSet{ProcessKind::jest});
    EXPECT_EQ(in.home, "/home/dev");
    // The scoped rule removes only the item under ~/work; the cwd map is published whole.
    EXPECT_EQ(pidsOf(engine->scanCycle().items()), std::vector<Pid>{2});
    EXPECT_EQ(engine->scanCycle().cwds().size(), 2u);
}

// A scan that could not list the processes says so and changes nothing else: the last good
// results stay (an empty list would read as a clean machine), and the next good scan clears
// the failure and compares against the scan before it.
TEST(ScanCycle, AFailedListingKeepsThePreviousResultsAndIsReportedUntilAGoodScan) {
    FakeWorld world;
    auto engine = world.makeEngine();
    engine->settings().setNotificationsEnabled(true);

    world.listingFailure = "/proc cannot be read";
    world.scanNow(*engine);
    EXPECT_EQ(engine->scanCycle().scanFailure(), world.listingFailure)
        << "the very first scan, too";
    EXPECT_TRUE(engine->scanCycle().items().empty());

    world.listingFailure.reset();
    world.enumerated = {makeItem(10)};
    world.cwds = {{10, ProcessCwd{"web", "~/web", "~/web"}}};
    world.table = {{10, ProcessNode{1, "zsh"}}};
    world.scanNow(*engine);
    EXPECT_EQ(engine->scanCycle().scanFailure(), std::nullopt);
    const auto items = engine->scanCycle().items();
    const auto cwds = engine->scanCycle().cwds();
    const auto table = engine->scanCycle().processTable();

    world.listingFailure = "/proc lists no process";
    world.enumerated = {};
    world.cwds = {};
    world.table = {};
    std::vector<ScanEngine::Changes> told;
    auto sub = engine->subscribe([&](const ScanEngine::Changes& c) {
        told.push_back(c);
        // Told after the values are stored: the failure is there when it is announced.
        if (c.contains(F::scanFailure)) {
            EXPECT_EQ(engine->scanCycle().scanFailure(), world.listingFailure);
        }
    });
    world.scanNow(*engine);
    EXPECT_EQ(told,
              (std::vector<ScanEngine::Changes>{{F::isScanning}, {F::scanFailure, F::isScanning}}));
    EXPECT_EQ(engine->scanCycle().scanFailure(), world.listingFailure);
    EXPECT_FALSE(engine->scanCycle().isScanning());
    EXPECT_EQ(engine->scanCycle().items(), items);
    EXPECT_EQ(engine->scanCycle().cwds(), cwds);
    EXPECT_EQ(engine->scanCycle().processTable(), table);

    world.listingFailure.reset();
    world.enumerated = {makeItem(10), makeItem(11)};
    world.scanNow(*engine);
    EXPECT_EQ(engine->scanCycle().scanFailure(), std::nullopt);
    EXPECT_EQ(pidsOf(engine->scanCycle().items()), (std::vector<Pid>{10, 11}));
    // Only 11 is new: the failed scan did not make 10 look new.
    ASSERT_EQ(world.notifier->posted.size(), 1u);
    EXPECT_EQ(world.notifier->posted[0].title, "New stray process");
}

TEST(ScanCycle, NewStrayNotifications) {
    FakeWorld world;
    auto engine = world.makeEngine();
    engine->settings().setNotificationsEnabled(true);
    auto a = makeItem(10, ProcessKind::vite);
    world.enumerated = {a};
    world.scanNow(*engine);
    EXPECT_TRUE(world.notifier->posted.empty()) << "the first scan never notifies";

    auto b = makeItem(11, ProcessKind::jest, RiskTier::easy, 1, "/usr/local/bin/node x");
    world.enumerated = {a, b};
    world.scanNow(*engine);
    ASSERT_EQ(world.notifier->posted.size(), 1u);
    EXPECT_EQ(world.notifier->posted[0],
              (Notification{"New stray process",
                            std::string(ProcessKinds::label(ProcessKind::jest)) + ": bin/node",
                            true, "uuid-1"}));

    world.scanNow(*engine);  // nothing new
    EXPECT_EQ(world.notifier->posted.size(), 1u);

    auto custom = makeItem(12, ProcessKind::custom);
    custom.customLabel = "API server";
    world.enumerated = {a, b, custom, makeItem(13, ProcessKind::vitest),
                        makeItem(14, ProcessKind::vite)};
    world.enumerated.erase(world.enumerated.begin() + 1);  // 11 leaves...
    world.scanNow(*engine);
    ASSERT_EQ(world.notifier->posted.size(), 2u);
    EXPECT_EQ(world.notifier->posted[1].title, "3 new stray processes");
    EXPECT_EQ(world.notifier->posted[1].body,
              "API server, " + std::string(ProcessKinds::label(ProcessKind::vitest)) + ", " +
                  std::string(ProcessKinds::label(ProcessKind::vite)));
    EXPECT_EQ(world.notifier->posted[1].identifier, "uuid-2");

    world.enumerated.push_back(b);  // ...and coming back counts as new again
    world.scanNow(*engine);
    ASSERT_EQ(world.notifier->posted.size(), 3u);
    EXPECT_EQ(world.notifier->posted[2].title, "New stray process");

    // Notifications off: nothing, even with new items.
    engine->settings().setNotificationsEnabled(false);
    world.enumerated.push_back(makeItem(20));
    world.scanNow(*engine);
    EXPECT_EQ(world.notifier->posted.size(), 3u);
}

TEST(ScanCycle, DismissHidesAtOnceUntilRescan) {
    FakeWorld world;
    world.enumerated = {makeItem(41), makeItem(42)};
    auto engine = world.makeEngine();
    engine->settings().setNotificationsEnabled(true);
    world.scanNow(*engine);

    engine->scanCycle().dismiss(42);
    EXPECT_EQ(pidsOf(engine->scanCycle().items()), std::vector<Pid>{41});
    EXPECT_EQ(world.userInitiated->pendingCount(), 0u);  // no scan started
    world.scanNow(*engine);
    EXPECT_EQ(pidsOf(engine->scanCycle().items()), std::vector<Pid>{41});
    EXPECT_TRUE(world.enumerateCalls.back().dismissedPIDs.count(42));

    // A rescan during a running scan: that scan still hides 42 and posts nothing.
    world.enumerated.push_back(makeItem(43));
    engine->scanCycle().scan();
    engine->scanCycle().rescan();
    EXPECT_TRUE(engine->scanCycle().dismissedPIDs().empty());
    EXPECT_FALSE(engine->scanCycle().previousPIDs().has_value());
    world.settle();
    EXPECT_EQ(pidsOf(engine->scanCycle().items()), (std::vector<Pid>{41, 43}));
    EXPECT_TRUE(world.notifier->posted.empty());
    world.scanNow(*engine);
    EXPECT_EQ(pidsOf(engine->scanCycle().items()), (std::vector<Pid>{41, 42, 43}));

    // Dismissed while a scan runs: the scan's results leave it out too.
    engine->scanCycle().scan();
    engine->scanCycle().dismiss(41);
    world.settle();
    EXPECT_EQ(pidsOf(engine->scanCycle().items()), (std::vector<Pid>{42, 43}));
}

TEST(ScanCycle, OpenFilesLoadOncePerPID) {
    FakeWorld world;
    OpenFileList list{{{"/tmp/a", false}}, 1, {}};
    world.openFiles = {{7, list}};
    auto engine = world.makeEngine();
    engine->scanCycle().loadOpenFiles(7);
    engine->scanCycle().loadOpenFiles(7);  // no in-flight marker: both run, the later wins
    world.settle();
    EXPECT_EQ(world.openFilesCalls, 2);
    EXPECT_EQ(engine->scanCycle().openFiles().at(7), list);
    engine->scanCycle().loadOpenFiles(7);
    EXPECT_EQ(world.userInitiated->pendingCount(), 0u);
    world.scanNow(*engine);
    EXPECT_EQ(engine->scanCycle().openFiles().count(7), 1u);  // scans leave the cache alone
}

TEST(ScanCycle, ProtectionFollowsTheWorkingDirectory) {
    FakeWorld world;
    auto inside = makeItem(1), nested = makeItem(2), sibling = makeItem(3), unknown = makeItem(4);
    unknown.command = "node ~/web/server.js";
    world.enumerated = {inside, nested, sibling, unknown};
    world.cwds = {{1, ProcessCwd{"web", "~/web", "~/web"}},
                  {2, ProcessCwd{"web/src", "~/web/src", "~/web"}},
                  {3, ProcessCwd{"webapp", "~/webapp", "~/webapp"}}};
    auto engine = world.makeEngine();
    world.scanNow(*engine);
    for (const char* entry : {"~/web", "~/web/"}) {
        engine->settings().setProtectedProjects({entry});
        world.settle();
        EXPECT_TRUE(engine->scanCycle().isProtected(inside)) << entry;
        EXPECT_TRUE(engine->scanCycle().isProtected(nested)) << entry;
        EXPECT_FALSE(engine->scanCycle().isProtected(sibling)) << entry;
        // It may be inside the project: what keeps the project safe is not skipped for want of
        // a reading.
        EXPECT_TRUE(engine->scanCycle().isProtected(unknown))
            << "no working directory while protecting";
        EXPECT_EQ(pidsOf(engine->cleaning().sweepableSafeItems()), (std::vector<Pid>{3}));
    }
    // With nothing to protect, a row without a known folder is cleaned like any other.
    engine->settings().setProtectedProjects({});
    EXPECT_EQ(world.userInitiated->pendingCount(), 0u) << "nothing to resolve";
    EXPECT_FALSE(engine->scanCycle().isProtected(unknown));
    EXPECT_EQ(pidsOf(engine->cleaning().sweepableSafeItems()), (std::vector<Pid>{1, 2, 3, 4}));
}

// Resolving folders can stall on a hung network mount, so a changed list is checked on a pool;
// until that answer comes, every row counts as protected: none may be swept unchecked.
TEST(ScanCycle, ChangedProjectsProtectAtOnceAndAreResolvedOnAPool) {
    FakeWorld world;
    world.enumerated = {makeItem(1), makeItem(2)};
    world.cwds = {{1, ProcessCwd{"web", "~/web", "~/web"}},
                  {2, ProcessCwd{"api", "~/api", "~/api"}}};
    auto engine = world.makeEngine();
    world.scanNow(*engine);
    EXPECT_TRUE(engine->cleaning().sweepableSafeItems().size() == 2u);

    std::vector<ScanEngine::Changes> told;
    auto sub = engine->subscribe([&](const ScanEngine::Changes& c) { told.push_back(c); });
    engine->settings().setProtectedProjects({"~/web"});
    EXPECT_EQ(world.userInitiated->pendingCount(), 1u) << "the check runs on a pool";
    EXPECT_TRUE(engine->scanCycle().isProtected(engine->scanCycle().items()[0]));
    EXPECT_TRUE(engine->scanCycle().isProtected(engine->scanCycle().items()[1]))
        << "not yet known: protected";
    EXPECT_TRUE(engine->cleaning().sweepableSafeItems().empty());

    // A second change before the first answer: only the newest list's answer is taken.
    engine->settings().setProtectedProjects({"~/api"});
    world.settle();
    EXPECT_FALSE(engine->scanCycle().isProtected(engine->scanCycle().items()[0]));
    EXPECT_TRUE(engine->scanCycle().isProtected(engine->scanCycle().items()[1]));
    EXPECT_EQ(pidsOf(engine->cleaning().sweepableSafeItems()), std::vector<Pid>{1});
    EXPECT_EQ(told.back(), ScanEngine::Changes{F::protectedProjects}) << "views redraw";

    // A project added before any scan protects every row of that scan, which checks them.
    FakeWorld fresh;
    fresh.enumerated = world.enumerated;
    fresh.cwds = world.cwds;
    auto early = fresh.makeEngine();
    early->settings().setProtectedProjects({"~/web"});
    EXPECT_EQ(fresh.userInitiated->pendingCount(), 0u) << "no rows yet";
    EXPECT_TRUE(early->scanCycle().isProtected(makeItem(2)));
    fresh.scanNow(*early);
    EXPECT_TRUE(early->scanCycle().isProtected(early->scanCycle().items()[0]));
    EXPECT_FALSE(early->scanCycle().isProtected(early->scanCycle().items()[1]));
}

// A project typed through a link protects a process whose folder reads as the link's target,
// in the scan's check and in the one a changed list runs.
TEST(ScanCycle, ProjectsReachedThroughALinkProtectRealFolders) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/vorlent-protect-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path home = pattern;
    fs::create_directories(home / "real/web/src");
    fs::create_directories(home / "real/other");
    fs::create_directory_symlink(home / "real", home / "link");

    FakeWorld world;
    world.home = home.string();
    world.enumerated = {makeItem(1), makeItem(2)};
    world.cwds = {{1, ProcessCwd{"web/src", "~/real/web/src", std::nullopt}},
                  {2, ProcessCwd{"other", "~/real/other", std::nullopt}}};
    world.preferences->values["protectedProjects"] = std::vector<std::string>{"~/link/web"};
    auto engine = world.makeEngine();
    world.scanNow(*engine);
    EXPECT_TRUE(engine->scanCycle().isProtected(engine->scanCycle().items()[0]));
    EXPECT_FALSE(engine->scanCycle().isProtected(engine->scanCycle().items()[1]));

    engine->settings().setProtectedProjects({(home / "link/other").string()});
    world.settle();
    EXPECT_FALSE(engine->scanCycle().isProtected(engine->scanCycle().items()[0]));
    EXPECT_TRUE(engine->scanCycle().isProtected(engine->scanCycle().items()[1]));
    fs::remove_all(home);
}

TEST(ScanCycle, RowsBringTheirOwnPortsAndContainersReachTheEnumeration) {
    FakeWorld world;
    auto vite = makeItem(10), runner = makeItem(11);
    vite.listeningPorts = {5180, 24678};
    vite.memberPIDs = {12};
    world.enumerated = {vite, runner};
    world.owners = {{11, "web-1"}};
    auto engine = world.makeEngine();
    world.scanNow(*engine);
    // Under the row's PID, and only the rows': no listener is known apart from a row.
    EXPECT_EQ(engine->scanCycle().listeningPorts(), (ListeningMap{{10, {5180, 24678}}}));
    ASSERT_EQ(world.enumerateCalls.size(), 1u);
    EXPECT_EQ(world.enumerateCalls[0].containerPIDs, ScanRules::PidSet{11});
}

TEST(ScanCycle, FoldersAsTypedMeetTheReportedOnes) {
    FakeWorld world;
    world.enumerated = {makeItem(1), makeItem(2)};
    world.cwds = {{1, ProcessCwd{"shop", "~/work/shop/web", "~/work/shop"}},
                  {2, ProcessCwd{"old", "~/work/shop-old", std::nullopt}}};
    auto engine = world.makeEngine();
    for (const char* entry : {"/home/dev/work/shop", "/home/dev/work/shop/", "~//work/./shop",
                              "/home/dev/work/x/../shop"}) {
        engine->settings().setProtectedProjects({entry});
        EXPECT_EQ(engine->settings().protectedProjects(),
                  std::vector<std::string>{entry});  // as typed
        world.scanNow(*engine);
        EXPECT_TRUE(engine->scanCycle().isProtected(engine->scanCycle().items()[0])) << entry;
        EXPECT_FALSE(engine->scanCycle().isProtected(engine->scanCycle().items()[1])) << entry;
    }
    engine->settings().setIgnoredNames({"server.js @ /home/dev/work/shop/"});
    world.scanNow(*engine);
    EXPECT_EQ(pidsOf(engine->scanCycle().items()), std::vector<Pid>{2});
}

TEST(ScanCycle, ResultsAfterTheEngineIsGoneAreDropped) {
    FakeWorld world;
    world.enumerated = {makeItem(1)};
    world.openFiles = {{1, OpenFileList{}}};
    auto engine = world.makeEngine();
    engine->scanCycle().scan();
    engine->scanCycle().loadOpenFiles(1);
    std::weak_ptr<ScanEngine> weak = engine;
    engine.reset();
    EXPECT_TRUE(weak.expired()) << "background work must not keep the engine alive";
    world.settle();  // must not crash or resurrect anything
    EXPECT_EQ(world.enumerateCalls.size(), 1u);
}

}  // namespace
}  // namespace vorlent
