// Settings: defaults, stored values, persistence on assignment, timer, permission.
#include <gtest/gtest.h>

#include <limits>

#include "vorlent/Paths.h"
#include "vorlent/engine/testing/Fakes.h"

namespace vorlent {
namespace {

using testing::FakeWorld;
using testing::MemoryPreferencesStore;
using Value = MemoryPreferencesStore::Value;
using Strings = std::vector<std::string>;

// With nothing stored, construction fills every setting from built-in defaults, leaves the store
// untouched and arms one timer on the main queue with the default interval of 120 s.
TEST(EngineSettings, EmptyStoreGivesDefaultsAndWritesNothing) {
    FakeWorld world;
    auto engine = world.makeEngine();
    EXPECT_EQ(engine->settings().scanInterval(), 120.0);
    EXPECT_EQ(engine->settings().elapsedThreshold(), 1800.0);
    EXPECT_TRUE(engine->settings().ignoredNames().empty());
    EXPECT_TRUE(engine->settings().protectedProjects().empty());
    EXPECT_TRUE(engine->settings().disabledKinds().empty());
    EXPECT_TRUE(engine->settings().customRules().empty());
    EXPECT_FALSE(engine->settings().notificationsEnabled());
    EXPECT_FALSE(engine->scanCycle().isScanning());
    EXPECT_FALSE(engine->scanCycle().previousPIDs().has_value());
    // A default written back here could no longer be told apart from a value the user had
    // assigned.
    EXPECT_TRUE(world.preferences->writes.empty());
    EXPECT_EQ(world.main->activeTimerPeriods(), std::vector<double>{120.0});
    // Construction runs no scan.
    EXPECT_EQ(world.userInitiated->pendingCount(), 0u);
}

// Each case gets its own world, and the stored values must be in place before makeEngine, because
// construction is what reads them.
TEST(EngineSettings, StoredValuesLoadWithoutWritingBack) {
    struct Case {
        std::map<std::string, Value> stored;
        double interval, threshold;
    };
    // Each number is judged on its own: one that is zero, negative, not finite or of the wrong
    // type gives way to its own default, whatever the other key holds. With -5 stored for the
    // interval and no threshold, the result is 120 and 1800, while 30 and 60 pass through
    // unchanged.
    const Case cases[] = {
        {{{"scanInterval", 0.0}, {"elapsedThreshold", -1.0}}, 120, 1800},
        {{{"scanInterval", -5.0}}, 120, 1800},
        {{{"scanInterval", 30.0}, {"elapsedThreshold", 60.0}}, 30, 60},
        // Not a finite number: every process (or none) would count as old.
        {{{"elapsedThreshold", std::numeric_limits<double>::infinity()}}, 120, 1800},
        {{{"elapsedThreshold", std::numeric_limits<double>::quiet_NaN()}}, 120, 1800},
        // A value of another type counts as absent.
        {{{"scanInterval", true}, {"elapsedThreshold", Strings{"x"}}}, 120, 1800},
    };
    for (const auto& c : cases) {
        FakeWorld world;
        world.preferences->values = c.stored;
        auto engine = world.makeEngine();
        EXPECT_EQ(engine->settings().scanInterval(), c.interval);
        EXPECT_EQ(engine->settings().elapsedThreshold(), c.threshold);
        // The timer takes the corrected interval, so a stored 0 or -5 does not become a timer
        // period.
        EXPECT_EQ(world.main->activeTimerPeriods(), std::vector<double>{c.interval});
        // The fallback lives in memory only; the rejected value stays in the store as it was.
        EXPECT_TRUE(world.preferences->writes.empty());
    }
}

TEST(EngineSettings, MalformedListEntriesAreDroppedOnLoadOnly) {
    FakeWorld world;
    // Five entries go in and two kinds come out: notAKind and Django add nothing, and the set
    // holds vite once.
    world.preferences->values["disabledKinds"] =
        Strings{"vite", "notAKind", "Vite", "pythonHTTPServer", "Django"};
    // The blank entry gives no rule and the order of the others is kept, so "worker = Jobs" moves
    // up from index 2 to index 1.
    world.preferences->values["customRules"] = Strings{"api = API server", "   ", "worker = Jobs"};
    // Names and project paths are loaded as typed: the "@ folder" part and the trailing slash in
    // "~/web/" are still there when read back.
    world.preferences->values["ignoredNames"] = Strings{"foo", "bar @ ~/x"};
    world.preferences->values["protectedProjects"] = Strings{"~/web/"};
    world.preferences->values["notificationsEnabled"] = true;
    auto engine = world.makeEngine();
    EXPECT_EQ(engine->settings().disabledKinds(),
              (ScanRules::KindSet{ProcessKind::vite, ProcessKind::pythonHTTPServer}));
    ASSERT_EQ(engine->settings().customRules().size(), 2u);
    EXPECT_EQ(engine->settings().customRules()[0].label, "API server");
    EXPECT_EQ(engine->settings().customRules()[1].label, "Jobs");
    EXPECT_EQ(engine->settings().ignoredNames(), (Strings{"foo", "bar @ ~/x"}));
    EXPECT_EQ(engine->settings().protectedProjects(), Strings{"~/web/"});
    EXPECT_TRUE(engine->settings().notificationsEnabled());
    EXPECT_EQ(world.notifier->authorizationRequests, 0);  // no permission asked at start
    // The dropped entries remain in the store; only the copy in memory is cleaned.
    EXPECT_TRUE(world.preferences->writes.empty());
}

TEST(EngineSettings, SettersPersistAtOnceAndTellOnceStored) {
    FakeWorld world;
    auto engine = world.makeEngine();
    std::vector<std::pair<ScanEngine::Changes, double>> seen;
    // The callback reads the setting back while it is being told, so each pair records what a
    // subscriber would really see at that moment.
    auto sub = engine->subscribe([&](const ScanEngine::Changes& changes) {
        seen.emplace_back(changes, engine->settings().elapsedThreshold());
    });
    engine->settings().setElapsedThreshold(600);
    ASSERT_EQ(seen.size(), 1u);
    // The default was 1800, so an announcement sent before the assignment took effect would have
    // recorded 1800.0 here instead of 600.0.
    EXPECT_EQ(seen[0],
              std::make_pair(ScanEngine::Changes{ScanEngine::Field::elapsedThreshold}, 600.0))
        << "told after the new value is stored";
    EXPECT_EQ(world.userInitiated->pendingCount(), 0u);  // no rescan

    engine->settings().setIgnoredNames({"a", "b @ ~/c"});
    engine->settings().setProtectedProjects({"~/p"});
    engine->settings().setDisabledKinds({ProcessKind::node, ProcessKind::docker});
    engine->settings().setCustomRules({CustomRule{"api", "API"}});
    using W = MemoryPreferencesStore::Write;
    // One write per assignment, in the order of the calls, with nothing batched or delayed. The
    // kinds went in as node, docker and are stored as docker, node, so the stored order does not
    // depend on the order of the argument.
    std::vector<W> expected{
        {"elapsedThreshold", 600.0},
        {"ignoredNames", Strings{"a", "b @ ~/c"}},
        {"protectedProjects", Strings{"~/p"}},
        {"disabledKinds", Strings{"docker", "node"}},
        {"customRules", Strings{CustomRule::serialize(CustomRule{"api", "API"})}},
    };
    EXPECT_EQ(world.preferences->writes, expected);

    // Dropping the subscription stops the announcements.
    sub.cancel();
    engine->settings().setElapsedThreshold(700);
    // The five assignments before the cancel gave five announcements; the sixth adds none.
    EXPECT_EQ(seen.size(), 5u);
}

TEST(EngineSettings, AssigningTheIntervalRestartsTheCountdown) {
    FakeWorld world;
    auto engine = world.makeEngine();
    world.main->advance(100);
    // Without a restart the next tick would fall at 120 s; assigning at 100 s moves it to 220 s.
    engine->settings().setScanInterval(120);  // the same value still restarts
    // The value is written even though it equals the one in use.
    EXPECT_EQ(world.preferences->writes.back(),
              (MemoryPreferencesStore::Write{"scanInterval", 120.0}));
    world.main->advance(100);  // 200 s since start, only 100 since the restart
    EXPECT_EQ(world.userInitiated->pendingCount(), 0u);
    // This reaches 220 s, exactly one full interval after the restart, so the first scan is queued
    // now.
    world.main->advance(20);
    EXPECT_EQ(world.userInitiated->pendingCount(), 1u);
    // The restart replaces the old timer; a second one left running would double the scans.
    EXPECT_EQ(world.main->activeTimerCount(), 1u);

    engine->settings().setScanInterval(30);
    // The scan queued by the earlier tick has to finish first, since a tick that finds a scan in
    // flight is dropped and the count below would then prove nothing about the new interval.
    world.settle();
    world.main->advance(30);
    EXPECT_EQ(world.userInitiated->pendingCount(), 1u);
    EXPECT_EQ(world.main->activeTimerPeriods(), std::vector<double>{30.0});
}

TEST(EngineSettings, TicksWhileAScanRunsAreDroppedAndStopWithTheEngine) {
    FakeWorld world;
    auto engine = world.makeEngine();
    // Ticks fall at 120, 240 and 360 s. The first queues a scan that stays in flight because
    // nothing settles, so the other two find it there.
    world.main->advance(120 * 3);
    EXPECT_EQ(world.userInitiated->pendingCount(), 1u);  // one scan in flight, others dropped
    // Destroying the engine must also end its timer, or later ticks would reach an object that is
    // gone.
    engine.reset();
    EXPECT_EQ(world.main->activeTimerCount(), 0u);
    world.settle();  // the orphaned job publishes nowhere
    // More than eight periods of 120 s pass, so a surviving timer would have queued a scan by now.
    world.main->advance(1000);
    EXPECT_EQ(world.userInitiated->pendingCount(), 0u);
}

TEST(EngineSettings, NotificationPermission) {
    // Granted: stays on, asked once; setting true again asks nothing.
    {
        FakeWorld world;
        auto engine = world.makeEngine();
        engine->settings().setNotificationsEnabled(true);
        world.settle();
        // The setting is already on, so this is no change from off to on and the count of requests
        // below stays at 1.
        engine->settings().setNotificationsEnabled(true);
        world.settle();
        EXPECT_TRUE(engine->settings().notificationsEnabled());
        EXPECT_EQ(world.notifier->authorizationRequests, 1);
    }
    // Refused, with the answer arriving on another thread: turned back off, stored false.
    {
        FakeWorld world;
        world.notifier->grant = false;
        // The answer is held back until answerPending, which lets the test look at the setting
        // between the question and the refusal.
        world.notifier->deferAnswers = true;
        auto engine = world.makeEngine();
        engine->settings().setNotificationsEnabled(true);
        // The setting turns on at once, without waiting for the answer.
        EXPECT_TRUE(engine->settings().notificationsEnabled());
        world.notifier->answerPending(/*onOtherThread=*/true);
        EXPECT_TRUE(engine->settings().notificationsEnabled());  // only on the main thread
        // Settling runs the work that the answer handed to the main thread, and only then does the
        // setting turn off.
        world.settle();
        EXPECT_FALSE(engine->settings().notificationsEnabled());
        // The store holds an explicit false, so the refusal also lasts for the next engine.
        EXPECT_EQ(world.preferences->getBool("notificationsEnabled"), false);
        EXPECT_EQ(world.notifier->authorizationRequests, 1);
    }
    // Refused after the engine is gone: nothing happens.
    {
        FakeWorld world;
        world.notifier->grant = false;
        world.notifier->deferAnswers = true;
        auto engine = world.makeEngine();
        engine->settings().setNotificationsEnabled(true);
        // The question is still open when the engine goes away, so the late answer must find
        // nobody to change.
        engine.reset();
        world.notifier->answerPending();
        world.settle();
        // The true written by the setter is still stored, because no engine was left to turn it
        // back.
        EXPECT_EQ(world.preferences->getBool("notificationsEnabled"), true);
    }
}

TEST(EngineSettings, FilePreferencesRoundTripAcrossEngines) {
    FakeWorld world;
    auto dir = world.cleanLogFile.parent_path().parent_path();
    auto env = world.environment();
    // Both engines below are created from this environment and so share one store and one file.
    env.preferences = std::make_shared<FilePreferencesStore>(PreferencesFile(dir / "prefs.json"));
    {
        // The inner scope destroys the first engine before the second one loads, so the values can
        // only arrive through the preferences.
        auto engine = ScanEngine::create(env);
        engine->settings().setScanInterval(45);
        engine->settings().setDisabledKinds({ProcessKind::jest});
        engine->settings().setProtectedProjects({"~/a"});
    }
    auto engine = ScanEngine::create(env);
    EXPECT_EQ(engine->settings().scanInterval(), 45);
    EXPECT_EQ(engine->settings().disabledKinds(), ScanRules::KindSet{ProcessKind::jest});
    EXPECT_EQ(engine->settings().protectedProjects(), Strings{"~/a"});
}

// While the preferences cannot be read the protected projects are unknown: every sweep says
// why it does nothing, and only a kill the user picked goes ahead.
TEST(EngineSettings, UnreadablePreferencesBlockEverySweepButNotAPickedKill) {
    FakeWorld world;
    // This has to be set before makeEngine, so that the engine starts without knowing its
    // preferences.
    world.preferences->unreadable = "not valid JSON";
    world.enumerated = {testing::makeItem(1), testing::makeItem(2)};
    auto engine = world.makeEngine();
    // Notifications must be on for the sweeps to post their reason; the setting works in memory
    // although the store takes no write.
    engine->settings().setNotificationsEnabled(true);
    world.settle();
    EXPECT_EQ(engine->settings().preferencesUnreadableReason(), std::string("not valid JSON"));
    // The text joins the store's own error with what follows from it, and the same text is
    // expected from every route below.
    auto reason = engine->settings().cleanBlockedReason();
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find("not valid JSON"), std::string::npos) << *reason;
    EXPECT_NE(reason->find("protected projects are unknown"), std::string::npos) << *reason;
    EXPECT_TRUE(world.preferences->writes.empty()) << "an unreadable store takes no writes";

    world.scanNow(*engine);
    world.scanNow(*engine);  // the second scan would report new strays; none are new here
    // Whatever the two scans posted is cleared, so the counts below cover the sweeps alone.
    world.notifier->posted.clear();

    std::optional<CleanSummary> summary;
    engine->cleaning().cleanAllSafe([&](CleanSummary s) { summary = s; });
    // Apart from the reason the summary equals a default one: nothing was cleaned and nothing
    // failed.
    EXPECT_EQ(summary, (CleanSummary{.notRunReason = *reason}));
    std::string dialog;
    engine->cleanSafeStraysAction([&](std::string d) { dialog = std::move(d); });
    EXPECT_EQ(dialog, *reason);
    // The URL counts as handled although the sweep it asks for is refused; the reason reaches the
    // user as a notification.
    EXPECT_TRUE(engine->openURL("vorlent://clean"));
    engine->cleaning().cleanItems(engine->scanCycle().items());
    world.settle();
    EXPECT_TRUE(world.killed.empty());
    // The first two routes answer through their callbacks, so only the URL and cleanItems post.
    ASSERT_EQ(world.notifier->posted.size(), 2u) << "the URL and the tab's Clean all say why";
    for (const auto& n : world.notifier->posted) EXPECT_EQ(n.body, *reason);

    // A new stray's notification says cleaning is off.
    world.enumerated.push_back(testing::makeItem(3));
    world.scanNow(*engine);
    ASSERT_EQ(world.notifier->posted.size(), 3u);
    EXPECT_NE(world.notifier->posted.back().body.find(*reason), std::string::npos);

    // Picking one process is a decision about that process, so it does not depend on the unknown
    // project list.
    engine->cleaning().killItem(engine->scanCycle().items().front());
    world.settle();
    EXPECT_EQ(world.killed, std::vector<Pid>{1});
}

TEST(EngineSettings, RepairedOrResetPreferencesLoadAndUnblock) {
    FakeWorld world;
    world.preferences->unreadable = "permission denied";
    // The value is in the store but cannot be reached while the store is unreadable.
    world.preferences->values["protectedProjects"] = Strings{"~/keep"};
    auto engine = world.makeEngine();
    // Empty here means unknown, not that no project is protected, which is why sweeps stay blocked
    // in this state.
    EXPECT_TRUE(engine->settings().protectedProjects().empty());
    // Fixed by hand: the next scan loads what the file holds.
    world.preferences->unreadable.reset();
    world.scanNow(*engine);
    EXPECT_EQ(engine->settings().protectedProjects(), Strings{"~/keep"});
    EXPECT_FALSE(engine->settings().cleanBlockedReason());

    world.preferences->unreadable = "a FIFO, not a file";
    // The reset clears the failure and drops the stored values with it, so "~/keep" is gone
    // afterwards.
    ASSERT_TRUE(engine->settings().resetPreferencesToDefaults());
    EXPECT_FALSE(engine->settings().cleanBlockedReason());
    EXPECT_TRUE(engine->settings().protectedProjects().empty());
    // Writes go through again once the store has been reset.
    engine->settings().setElapsedThreshold(60);
    EXPECT_EQ(world.preferences->getDouble("elapsedThreshold"), 60.0);
}

TEST(EngineSettings, FilePreferencesThatDoNotDecodeAreNeverWritten) {
    FakeWorld world;
    auto file = world.cleanLogFile.parent_path() / "prefs.json";
    std::filesystem::create_directories(file.parent_path());
    // The comma before the closing brace makes this invalid JSON, although a person can still read
    // the protected project in it.
    const std::string bytes = "{\"protectedProjects\": [\"~/keep\"],}";
    ASSERT_FALSE(Paths::writeFileAtomically(file, bytes).failed());
    auto env = world.environment();
    env.preferences = std::make_shared<FilePreferencesStore>(PreferencesFile(file));
    auto engine = ScanEngine::create(env);
    // Each of these setters would normally write the file, and writing the empty list would lose
    // "~/keep" for good.
    engine->settings().setProtectedProjects({});
    engine->settings().setElapsedThreshold(5);
    engine->settings().setNotificationsEnabled(true);
    world.settle();
    EXPECT_EQ(Paths::readFile(file), bytes);
    // Assigning a project list in memory does not lift the block; the file is still unreadable.
    EXPECT_TRUE(engine->settings().cleanBlockedReason());
}

}  // namespace
}  // namespace vorlent
