// Cleaning: targets, the outcome-map join, summaries, events, notifications, URL and actions,
// overlapping cleans.
#include <gtest/gtest.h>

#include <set>

#include "vorlent/engine/testing/Fakes.h"

namespace vorlent {
namespace {

using testing::FakeWorld;
using testing::makeItem;
using Summary = CleanSummary;
using Kill::KillOutcome;

// Runs cleans through a whole ScanEngine on a FakeWorld and checks what was killed, what the
// summary says, what was logged and what the user was told. The fixture lists five processes,
// protects two folders and scans once, so a test starts from a published result in which 2 and 4
// are sweepable, 536 + 100 = 636 in size. Scans and kills wait on separate pools and their results
// on the main loop; settle runs them through, while tests about ordering pump them by hand. The
// later tests build their own world or check the texts alone.
struct CleanFixture : ::testing::Test {
    FakeWorld world;
    std::shared_ptr<ScanEngine> engine;

    void SetUp() override {
        auto custom = makeItem(4, ProcessKind::custom, RiskTier::easy, 100, "/opt/bin/worker --x");
        // Each PID is its index plus one, so enumerated[3] in the tests below is PID 4, the custom
        // worker.
        world.enumerated = {makeItem(1, ProcessKind::vitest, RiskTier::easy, 1000),
                            makeItem(2, ProcessKind::jest, RiskTier::easy, 536),
                            makeItem(3, ProcessKind::vite, RiskTier::high, 9999), custom,
                            makeItem(5, ProcessKind::pytest, RiskTier::easy, 7)};
        world.cwds = {{1, ProcessCwd{"web", "~/web", "~/web"}},
                      {2, ProcessCwd{"api", "~/api", "~/api"}},
                      {3, ProcessCwd{"web", "~/web", "~/web"}},
                      {4, ProcessCwd{"tools", "~/tools", "~/tools"}},
                      {5, ProcessCwd{"secret", "~/secret/x", "~/secret"}}};
        engine = world.makeEngine();
        // PID 5 runs in ~/secret/x, below the first entry. PID 1 runs in ~/web, which the second
        // entry has to match despite its trailing slash.
        engine->settings().setProtectedProjects({"~/secret", "~/web/"});
        world.scanNow(*engine);
    }
};

TEST_F(CleanFixture, CleanAllKillsSweepableItemsRecordsConfirmedOnesAndRescans) {
    // 1 and 5 are protected, 3 needs review: targets are 2 and 4.
    world.killOutcomes[4] = KillOutcome::notKilled;
    std::optional<Summary> summary;
    engine->cleaning().cleanAllSafe([&](Summary s) { summary = s; });
    // The sweep needs a fresh scan before it can pick targets, so no answer comes from inside the
    // call.
    EXPECT_FALSE(summary);
    world.settle();
    ASSERT_TRUE(summary);
    // Two targets, one ended, and the size of that one alone: the 100 of PID 4 is left out because
    // it was not killed.
    EXPECT_EQ(*summary, (Summary{2, 1, 536}));
    EXPECT_EQ(world.killed.size(), 2u);
    ASSERT_EQ(engine->cleanLog().events().size(), 1u);
    EXPECT_EQ(engine->cleanLog().events()[0], (CleanEvent{"jest", "api", 536, world.now}));
    // SetUp's scan is the first of the three.
    EXPECT_EQ(world.enumerateCalls.size(), 3u) << "a fresh scan first, a rescan after";
}

TEST_F(CleanFixture, WhatAnotherVorlentEndedCountsAsCleanedButIsNotLogged) {
    world.killOutcomes[4] = KillOutcome::endedElsewhere;
    std::optional<Summary> summary;
    engine->cleaning().cleanAllSafe([&](Summary s) { summary = s; });
    world.settle();
    ASSERT_TRUE(summary);
    // Both count as cleaned, so the size is 536 + 100 = 636, while the log gets the jest event
    // alone. Logging PID 4 here too would enter one process twice.
    EXPECT_EQ(*summary, (Summary{2, 2, 636}));
    ASSERT_EQ(engine->cleanLog().events().size(), 1u) << "the other Vorlent logs its own";
    EXPECT_EQ(engine->cleanLog().events()[0].kind, "jest");
}

TEST_F(CleanFixture, WhyARefusedTargetWasNotEndedReachesTheSummaryNotificationAndDialog) {
    world.notifier->status = AuthorizationStatus::authorized;
    world.killOutcomes[4] = KillOutcome::notKilled;
    world.killReasons[4] = "PID 4 now runs vim";
    std::optional<Summary> summary;
    engine->cleaning().cleanAllSafe([&](Summary s) { summary = s; });
    world.settle();
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, (Summary{2, 1, 536, "", {"PID 4 now runs vim"}}));

    std::optional<std::string> dialog;
    // The fake goes on listing killed processes unless killedProcessesEnd is set, so this sweep
    // and the next target 2 and 4 again and give the same counts.
    engine->cleanSafeStraysAction([&](std::string d) { dialog = d; });
    world.settle();
    EXPECT_EQ(dialog, "Cleaned 1 of 2.\nNot ended: PID 4 now runs vim.");

    EXPECT_TRUE(engine->openURL("vorlent://clean"));
    world.settle();
    // Three sweeps have run but just the one started by URL posts a notification; the other two
    // answered through their callbacks.
    ASSERT_EQ(world.notifier->posted.size(), 1u);
    EXPECT_EQ(world.notifier->posted[0].title, "Cleaned 1 of 2");
    // The plain body is built from a summary without reasons, so this pins the reason line as a
    // pure addition at the end.
    EXPECT_EQ(world.notifier->posted[0].body,
              EngineTexts::cleanResultNotification(Summary{2, 1, 536}).body +
                  "\nNot ended: PID 4 now runs vim.");
}

TEST_F(CleanFixture, ARefusedRowKillSaysWhyAnEndedOrAlreadyEndingOneSaysNothing) {
    world.killOutcomes[4] = KillOutcome::notKilled;
    world.killReasons[4] = "PID 4 holds a terminal that is in use";
    world.killOutcomes[1] = KillOutcome::notKilled;  // refused without a word on why
    std::vector<std::string> messages;
    auto told = [&](const std::string& m) { messages.push_back(m); };
    auto worker = world.enumerated[3];
    auto jest = world.enumerated[1];
    engine->cleaning().killItem(worker, told);
    engine->cleaning().killItem(worker, told);  // already being ended: the first kill reports it
    engine->cleaning().killItem(jest, told);
    // PID 1 is refused with no reason set, so its message has to end after "was not ended" with no
    // dangling colon.
    engine->cleaning().killItem(world.enumerated[0], told);
    world.settle();
    // Four requests give two messages: the repeated kill of PID 4 and the successful kill of PID 2
    // stay silent.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            worker.displayLabel() +
                                " (PID 4) was not ended: PID 4 holds a terminal that is in use.",
                            world.enumerated[0].displayLabel() + " (PID 1) was not ended."}));
}

TEST_F(CleanFixture, TheTabsCleanAllSaysWhatItLeftRunningAndWhy) {
    world.killOutcomes[4] = KillOutcome::notKilled;
    world.killReasons[4] = "PID 4 now runs vim";
    std::vector<std::string> messages;
    // cleanItems calls this when something was left running and stays silent after a full success,
    // unlike cleanAllSafe, which answers in both cases.
    auto told = [&](const CleanSummary& s) {
        messages.push_back(EngineTexts::cleanActionDialog(s));
    };
    engine->cleaning().cleanItems({world.enumerated[1]}, told);  // ended: nothing to say
    world.settle();
    EXPECT_TRUE(messages.empty());
    engine->cleaning().cleanItems({world.enumerated[1], world.enumerated[3]}, told);
    world.settle();
    EXPECT_EQ(messages,
              std::vector<std::string>{"Cleaned 1 of 2.\nNot ended: PID 4 now runs vim."});
}

TEST_F(CleanFixture, EventKindsAndProjectLabels) {
    // The folder has to go before the rescan, because the project label is looked up in the
    // engine's published scan and not in the world.
    world.cwds.erase(4);
    world.scanNow(*engine);
    auto custom = world.enumerated[3];
    EXPECT_EQ(engine->cleaning().makeCleanEvent(custom).kind,
              std::string(ProcessKinds::label(ProcessKind::custom)));
    // Changes the test's own copy. The kind comes from the item passed in, so no rescan is needed,
    // and a custom label wins over the general one for its kind.
    custom.customLabel = "API server";
    EXPECT_EQ(engine->cleaning().makeCleanEvent(custom).kind, "API server");
    // No working directory: the display path is the project label.
    EXPECT_EQ(engine->cleaning().makeCleanEvent(custom).projectLabel, "bin/worker");
    auto first = world.enumerated[0];
    EXPECT_EQ(engine->cleaning().makeCleanEvent(first).kind, "vitest");
    EXPECT_EQ(engine->cleaning().makeCleanEvent(first).projectLabel, "web");
}

TEST_F(CleanFixture, EventsNameTheFoldersOfTheScanThatListedTheItems) {
    engine->cleaning().cleanAllSafe([](Summary) {});  // 2 and 4, once its fresh scan has published
    // Runs the scan's pool and the main loop but not the default pool, so the sweep gets its
    // targets while its kills stay queued.
    world.userInitiated->runAll();
    world.main->runPending();
    auto one = world.enumerated[0];
    // Empties the protected list so that it plays no part in the two requests for ~/web below.
    engine->settings().setProtectedProjects({});
    engine->cleaning().cleanItems({world.enumerated[2]});
    engine->cleaning().killItem(one);

    // A scan publishes while the kills are still running, and the processes are gone from it.
    world.enumerated.clear();
    world.cwds.clear();
    engine->scanCycle().scan();
    world.userInitiated->runAll();
    world.main->runPending();
    // Precondition for the check below: the engine's current scan no longer knows the folders, so
    // a label looked up after the kills could not be "api", "tools" or "web".
    ASSERT_TRUE(engine->scanCycle().cwds().empty());

    world.settle();
    // A multiset keeps "web" twice, once for PID 1 and once for PID 3, and leaves the order in
    // which the separate kills are logged out of the comparison.
    std::multiset<std::string> projects;
    for (const auto& e : engine->cleanLog().events()) projects.insert(e.projectLabel);
    EXPECT_EQ(projects, (std::multiset<std::string>{"api", "tools", "web", "web"}));
}

TEST_F(CleanFixture, NothingSweepableCompletesAfterItsScanWithoutKilling) {
    // Protects everything below the home folder. PIDs 2 and 4 get new folders with no third field,
    // so ~/a and ~/b have to match by the folder path itself.
    engine->settings().setProtectedProjects({"~"});
    world.cwds[2] = ProcessCwd{"a", "~/a", std::nullopt};
    world.cwds[4] = ProcessCwd{"b", "~/b", std::nullopt};
    world.scanNow(*engine);
    // Counted after the set-up scans, so the + 1 below stands for the clean's own fresh scan.
    auto scans = world.enumerateCalls.size();
    std::optional<Summary> summary;
    engine->cleaning().cleanAllSafe([&](Summary s) { summary = s; });
    EXPECT_FALSE(summary) << "the answer waits for a fresh scan";
    world.settle();
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, Summary{});
    EXPECT_EQ(world.enumerateCalls.size(), scans + 1) << "the fresh scan, no rescan";
    EXPECT_TRUE(world.killed.empty());
    EXPECT_TRUE(engine->cleanLog().events().empty());
}

TEST_F(CleanFixture, OverlappingCleansNeverKillOrLogOneProcessTwice) {
    // Killed processes drop out of later scans, so the sweep's fresh scan no longer lists 1 and 3.
    world.killedProcessesEnd = true;
    // The tab's own clean and a row's kill run when the sweep is asked for.
    engine->settings().setProtectedProjects({});
    engine->cleaning().cleanItems({world.enumerated[0], world.enumerated[2]});  // 1 and 3
    engine->cleaning().killItem(
        engine->scanCycle().items()[0]);  // 1 again: already being ended, not killed twice
    // Protection is back before the sweep is asked for, which leaves 2 and 4 as its targets.
    engine->settings().setProtectedProjects({"~/secret", "~/web/"});
    std::vector<Summary> summaries;
    engine->cleaning().cleanAllSafe([&](Summary s) { summaries.push_back(s); });
    engine->cleaning().cleanAllSafe(
        [&](Summary s) { summaries.push_back(s); });  // while the first runs
    world.settle();
    // Both waited for the kills in flight, then for the sweep of 2 and 4; each answers with it.
    ASSERT_EQ(summaries.size(), 2u);
    // The second request shares the first one's sweep instead of starting another, so both get 536
    // + 100 = 636. A separate second sweep would have found nothing left and answered with zeros.
    EXPECT_EQ(summaries[0], (Summary{2, 2, 636}));
    EXPECT_EQ(summaries[1], (Summary{2, 2, 636}));
    std::vector<Pid> killed = world.killed;
    // Sorted because the kills come from separate requests and their order is not what is tested.
    // A PID killed twice would still show as a duplicate.
    std::sort(killed.begin(), killed.end());
    EXPECT_EQ(killed, (std::vector<Pid>{1, 2, 3, 4}));
    // One event for each of the PIDs 1 to 4, whichever request ended it.
    EXPECT_EQ(engine->cleanLog().events().size(), 4u);
    EXPECT_TRUE(engine->killService().isIdle());
}

TEST_F(CleanFixture, EngineGoneWhileKillsRunStillReportsButRecordsNothing) {
    std::optional<Summary> summary;
    engine->cleaning().cleanAllSafe([&](Summary s) { summary = s; });
    world.userInitiated->runAll();  // its fresh scan publishes; the kills start
    world.main->runPending();
    // Precondition: the kill job is queued but has not run when the engine goes away.
    ASSERT_EQ(world.defaultPool->pendingCount(), 1u);
    // Read now, because the log's path cannot be asked for once the engine is reset.
    auto file = engine->cleanLog().fileURL();
    // The queued job and the loop belong to the world, so the kills still finish and the caller
    // still gets its summary.
    engine.reset();
    world.settle();
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, (Summary{2, 2, 636}));
    EXPECT_FALSE(std::filesystem::exists(file));
    // SetUp's scan and the clean's fresh one. The rescan that normally follows a clean needs the
    // engine.
    EXPECT_EQ(world.enumerateCalls.size(), 2u);
}

TEST(KillServiceJoin, OutcomesArriveInAnyOrderAndJoinOnce) {
    FakeWorld world;
    world.killOutcomes = {{2, KillOutcome::notKilled}};
    world.killReasons = {{2, "PID 2 now runs vim"}};
    auto engine = world.makeEngine();
    const auto& service = engine->killService();

    std::optional<KillResultMap> got;
    // With nothing to end there is no job to wait for, so the callback runs before kill returns
    // and neither pool nor loop is pumped.
    service.kill(std::vector<ProcessItem>{}, {}, [&](KillResultMap m) { got = m; });
    ASSERT_TRUE(got) << "an empty list completes synchronously";
    EXPECT_TRUE(got->empty());

    got.reset();
    int calls = 0;
    // PID 1 is passed twice: four items give three kills and a map of three entries.
    service.kill({makeItem(1), makeItem(2), makeItem(3), makeItem(1)}, {}, [&](KillResultMap m) {
        ++calls;
        got = m;
    });
    EXPECT_EQ(world.defaultPool->pendingCount(), 1u) << "one job ends the whole list";
    world.defaultPool->runAll();
    EXPECT_FALSE(got) << "completions come on the main thread";
    world.main->runPending();
    // One callback with the whole map, not one for each process.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(world.killed, (std::vector<Pid>{1, 2, 3})) << "duplicates dropped";
    EXPECT_EQ(*got, (KillResultMap{{1, {KillOutcome::confirmed, ""}},
                                   {2, {KillOutcome::notKilled, "PID 2 now runs vim"}},
                                   {3, {KillOutcome::confirmed, ""}}}));

    std::optional<Kill::KillResult> one;
    // The overload for a single item keeps the same threading but hands back the bare result
    // instead of a map.
    service.kill(makeItem(9), {}, [&](Kill::KillResult r) { one = r; });
    world.defaultPool->runAll();
    EXPECT_FALSE(one) << "completions come on the main thread";
    world.main->runPending();
    EXPECT_EQ(one, (Kill::KillResult{KillOutcome::confirmed, ""}));
}

TEST(CleanTexts, ResultNotificationAndDialogs) {
    struct Case {
        Summary summary;
        std::string title, body, dialog;
    };
    // Sizes count in units of 1024 to the MB: 1536 gives ~1.5 MB. A summary with no targets, such
    // as {0, 5, 99}, reads "Nothing to clean" whatever its other numbers. Of five reasons the
    // first three are listed and 5 - 3 = 2 become "and 2 more"; "b." loses its full stop so that
    // the joined line does not read "b.;".
    const Case cases[] = {
        {{3, 2, 1536},
         "Cleaned 2 of 3",
         "~1.5 MB reclaimed; 1 process did not end",
         "Cleaned 2 of 3."},
        {{4, 4, 1024}, "Cleaned 4 of 4", "~1 MB reclaimed", "Cleaned 4 of 4."},
        {{0, 5, 99},
         "Nothing to clean",
         "No unprotected safe-to-clean processes.",
         "No unprotected safe-to-clean processes."},
        {{5, 0, 0},
         "Cleaned 0 of 5",
         "~0 bytes reclaimed; 5 processes did not end",
         "Cleaned 0 of 5."},
        // Why what did not end did not: a few reasons, then how many more.
        {{4, 3, 1024, "", {"PID 8 now runs vim"}},
         "Cleaned 3 of 4",
         "~1 MB reclaimed; 1 process did not end\nNot ended: PID 8 now runs vim.",
         "Cleaned 3 of 4.\nNot ended: PID 8 now runs vim."},
        {{6, 1, 0, "", {"a", "b.", "c", "d", "e"}},
         "Cleaned 1 of 6",
         "~0 bytes reclaimed; 5 processes did not end\nNot ended: a; b; c; and 2 more.",
         "Cleaned 1 of 6.\nNot ended: a; b; c; and 2 more."},
        // A reason quotes what a process calls itself: made inert and kept short.
        {{1, 0, 0, "", {"PID 9 now runs \x1b]0;owned\x07" + std::string(300, 'x')}},
         "Cleaned 0 of 1",
         "~0 bytes reclaimed; 1 process did not end\nNot ended: PID 9 now runs ?]0;owned?" +
             std::string(135, 'x') + "\u2026.",
         "Cleaned 0 of 1.\nNot ended: PID 9 now runs ?]0;owned?" + std::string(135, 'x') +
             "\u2026."},
    };
    // In the last row the two control characters each become "?". The reason is cut after 160
    // characters, 15 for "PID 9 now runs ", 10 for "?]0;owned?" and 135 of the 300 x, and an
    // ellipsis marks the cut.
    for (const auto& c : cases) {
        auto n = EngineTexts::cleanResultNotification(c.summary);
        EXPECT_EQ(n.title, c.title);
        EXPECT_EQ(n.body, c.body);
        EXPECT_TRUE(n.defaultSound);
        EXPECT_EQ(EngineTexts::cleanActionDialog(c.summary), c.dialog);
    }
}

TEST(CleanTexts, ResultNotificationAsksOnlyWhenNeverAsked) {
    // grant is what the fake user answers if asked. It matters just for notDetermined: the
    // authorized row posts although its grant is false.
    struct Case {
        AuthorizationStatus status;
        bool grant;
        int requests;
        std::size_t posted;
    };
    const Case cases[] = {
        {AuthorizationStatus::notDetermined, true, 1, 1},
        {AuthorizationStatus::notDetermined, false, 1, 0},
        {AuthorizationStatus::authorized, false, 0, 1},
        {AuthorizationStatus::denied, false, 0, 1},  // posted; the system drops it
    };
    for (const auto& c : cases) {
        FakeWorld world;
        world.notifier->status = c.status;
        world.notifier->grant = c.grant;
        auto engine = world.makeEngine();
        // An empty summary has no targets, hence the "Nothing to clean" title checked below.
        engine->cleaning().fireCleanResultNotification(Summary{});
        world.settle();
        EXPECT_EQ(world.notifier->authorizationRequests, c.requests);
        ASSERT_EQ(world.notifier->posted.size(), c.posted);
        // The row that was refused permission has no posted[0] to look at.
        if (c.posted) {
            EXPECT_EQ(world.notifier->posted[0].title, "Nothing to clean");
        }
    }
}

TEST(EntryPoints, URLsAndActions) {
    FakeWorld world;
    world.notifier->status = AuthorizationStatus::authorized;
    world.enumerated = {makeItem(1, ProcessKind::vitest, RiskTier::easy, 2048),
                        makeItem(2, ProcessKind::vitest, RiskTier::easy, 2048)};
    world.killOutcomes[2] = KillOutcome::notKilled;
    auto engine = world.makeEngine();
    engine->settings().setNotificationsEnabled(true);
    world.scanNow(*engine);

    // An unknown action and a foreign scheme are both turned down, and the false return tells the
    // caller so.
    EXPECT_FALSE(engine->openURL("vorlent://stop"));
    EXPECT_FALSE(engine->openURL("other://scan"));
    // Gives the rescan something to forget: the dismissed set has to be empty right after openURL
    // returns, before any scan work has run.
    engine->scanCycle().dismiss(2);
    // The form without slashes is accepted as well.
    EXPECT_TRUE(engine->openURL("vorlent:scan"));
    EXPECT_TRUE(engine->scanCycle().dismissedPIDs().empty());
    world.settle();
    // Notifications are on and two strays are listed, yet a scan asked for by hand posts nothing
    // about them.
    EXPECT_TRUE(world.notifier->posted.empty()) << "a rescan forgets the previous scan";

    std::string dialog;
    engine->cleanSafeStraysAction([&](std::string d) { dialog = d; });
    world.settle();
    EXPECT_EQ(dialog, "Cleaned 1 of 2.");

    // Case, extra path and query are ignored; the action is still clean.
    EXPECT_TRUE(engine->openURL("VORLENT://Clean/extra?x=1"));
    world.settle();
    ASSERT_EQ(world.notifier->posted.size(), 1u);
    EXPECT_EQ(world.notifier->posted[0].title, "Cleaned 1 of 2");
    // Just PID 1 ended, so 2048 / 1024 gives 2 MB; the same amount held by PID 2 is not counted.
    EXPECT_EQ(world.notifier->posted[0].body, "~2 MB reclaimed; 1 process did not end");

    // The text comes back at once, while the scan it started is still running, as the next check
    // shows.
    EXPECT_EQ(engine->scanNowAction(), "Rescanning for strays.");
    EXPECT_TRUE(engine->scanCycle().isScanning());
}

}  // namespace
}  // namespace vorlent
