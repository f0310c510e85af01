// Cleans that other programs ask for (the automation call, vorlent://clean and the desktop
// action that opens it): each cleans what a scan started after it was asked finds, one clean
// at a time, and answers with what really happened; Strays() waits for the first scan; one
// clean's events reach the file as one write, made off the main thread.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "vorlent/CleanLogFile.h"
#include "vorlent/engine/StraysReport.h"
#include "vorlent/engine/testing/Fakes.h"

namespace vorlent {
namespace {

using Kill::KillOutcome;
using testing::FakeWorld;
using testing::makeItem;
using Summary = CleanSummary;

// Each item carries 1024, so a summary's last number can be worked out from the item count: the
// batch test below expects 300 * 1024.
std::vector<ProcessItem> safeItems(const std::vector<Pid>& pids) {
    std::vector<ProcessItem> out;
    for (Pid pid : pids) out.push_back(makeItem(pid, ProcessKind::vitest, RiskTier::easy, 1024));
    return out;
}

// Takes a copy, so the fake's own record keeps its order. Expectations name which PIDs were tried,
// not in which order.
std::vector<Pid> sorted(std::vector<Pid> pids) {
    std::sort(pids.begin(), pids.end());
    return pids;
}

// How a clean is asked for: the automation action answers with a dialog, the URL with a
// notification.
enum class AskedBy { action, url };

TEST(FreshClean, EveryWayOfAskingCleansWhatAFreshScanFinds) {
    // How far the first scan has got when the clean is asked for. In firstScanRunning it has
    // already read the old list, but its results still wait for the main loop.
    enum class Start { noScan, firstScanRunning, firstScanPublished };
    struct Case {
        const char* name;
        Start start;
        std::vector<Pid> atStart;  // what the first scan sees
        std::vector<Pid> atClean;  // what runs when the clean is asked for
        // Set only after the first scan has read its list, so it hits the scan made for the clean.
        // In that case the list published earlier still holds 1, and nothing may be killed from
        // it.
        std::optional<std::string> listingFailure;
        std::vector<Pid> killed;
        std::string dialog;
        std::string title;
    };
    const Case cases[] = {
        {"right after start, while the first scan runs",
         Start::firstScanRunning,
         {1, 2},
         {1, 2, 3},
         std::nullopt,
         {1, 2, 3},
         "Cleaned 3 of 3.",
         "Cleaned 3 of 3"},
        {"over a list that is out of date",
         Start::firstScanPublished,
         {1, 2},
         {2, 3},
         std::nullopt,
         {2, 3},
         "Cleaned 2 of 2.",
         "Cleaned 2 of 2"},
        {"before any scan",
         Start::noScan,
         {},
         {4},
         std::nullopt,
         {4},
         "Cleaned 1 of 1.",
         "Cleaned 1 of 1"},
        {"when the fresh scan cannot list the processes",
         Start::firstScanPublished,
         {1},
         {1},
         "cannot read /proc",
         {},
         "Nothing was cleaned: the processes could not be listed (cannot read /proc).",
         "Nothing cleaned"},
    };
    for (const auto& c : cases) {
        for (AskedBy by : {AskedBy::action, AskedBy::url}) {
            SCOPED_TRACE(std::string(c.name) + (by == AskedBy::action ? " (action)" : " (URL)"));
            // A new world for each way of asking, so kills, posts and log events from one pass
            // can't count in the next.
            FakeWorld world;
            world.notifier->status = AuthorizationStatus::authorized;
            world.killedProcessesEnd = true;
            world.enumerated = safeItems(c.atStart);
            auto engine = world.makeEngine();
            if (c.start != Start::noScan) {
                engine->scanCycle().scan();  // the start-up scan
                // Runs only the background half of the scan. It has to happen before the list is
                // swapped below, or the first scan would already see atClean and the case would
                // prove nothing.
                world.userInitiated->runAll();
                if (c.start == Start::firstScanPublished) world.main->runPending();
            }
            // With atStart {1, 2} and atClean {2, 3}, cleaning from the published list would try 1
            // and miss 3; the expected {2, 3} can only come from a new scan.
            world.enumerated = safeItems(c.atClean);
            world.listingFailure = c.listingFailure;

            // Declared outside the branch because the callback holds a reference to it and may run
            // as late as settle(). It stays empty if no answer comes, which fails the comparison
            // below too.
            std::optional<std::string> dialog;
            if (by == AskedBy::action)
                engine->cleanSafeStraysAction([&](std::string d) { dialog = std::move(d); });
            else
                EXPECT_TRUE(engine->openURL("vorlent://clean"));
            world.settle();

            EXPECT_EQ(sorted(world.killed), c.killed);
            if (by == AskedBy::action) {
                EXPECT_EQ(dialog, c.dialog);
            } else {
                ASSERT_EQ(world.notifier->posted.size(), 1u);
                EXPECT_EQ(world.notifier->posted[0].title, c.title);
            }
            // One event per ended process, so the failed listing must leave the log empty.
            EXPECT_EQ(engine->cleanLog().events().size(), c.killed.size());
        }
    }
}

TEST(FreshClean, CleansAskedForWhileOneRunsWaitAndAnswerWithWhatHappened) {
    FakeWorld world;
    world.notifier->status = AuthorizationStatus::authorized;
    world.killedProcessesEnd = true;
    world.enumerated = safeItems({1, 2, 3});
    // This one survivor is what makes the answers read 2 of 3 instead of 3 of 3.
    world.killOutcomes[3] = KillOutcome::notKilled;  // survives every attempt
    auto engine = world.makeEngine();
    world.scanNow(*engine);

    std::vector<std::string> dialogs;
    // Nothing is run between the three requests, so the second and third arrive while the first is
    // still unfinished. The first and third answer into dialogs, the middle one through a
    // notification.
    engine->cleanSafeStraysAction([&](std::string d) { dialogs.push_back(std::move(d)); });
    EXPECT_TRUE(engine->openURL("vorlent://clean"));
    engine->cleanSafeStraysAction([&](std::string d) { dialogs.push_back(std::move(d)); });
    world.settle();

    // The later two waited for the first, then tried the survivor once more; each process
    // counts once in every answer.
    EXPECT_EQ(dialogs, (std::vector<std::string>{"Cleaned 2 of 3.", "Cleaned 2 of 3."}));
    ASSERT_EQ(world.notifier->posted.size(), 1u);
    EXPECT_EQ(world.notifier->posted[0].title, "Cleaned 2 of 3");
    // The survivor counts as tried each time, so 3 appears twice: once in the first clean and once
    // for the two waiting requests together. A separate clean for each of them would list it three
    // times.
    EXPECT_EQ(sorted(world.killed), (std::vector<Pid>{1, 2, 3, 3}));
    EXPECT_EQ(engine->cleanLog().events().size(), 2u) << "each ended process logged once";
}

TEST(FreshClean, StraysWaitForTheFirstScanThenAnswerAtOnce) {
    struct Case {
        const char* name;
        std::optional<std::string> listingFailure;
        // What each answer must hold. In the failing case 5 and 6 still run, yet the answer is an
        // empty list.
        std::vector<Pid> listed;
    };
    const Case cases[] = {
        {"the first scan lists the strays", std::nullopt, {5, 6}},
        {"the first scan fails: still an answer", "cannot read /proc", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorld world;
        world.enumerated = safeItems({5, 6});
        world.listingFailure = c.listingFailure;
        auto engine = world.makeEngine();
        std::vector<std::vector<Pid>> answers;
        auto ask = [&] {
            engine->scanCycle().afterFirstScan([&] {
                std::vector<Pid> pids;
                for (const auto& e : nlohmann::json::parse(StraysReport::json(*engine)))
                    pids.push_back(e["pid"].get<Pid>());
                // An empty list is stored as well, so the size of answers tells "answered with
                // nothing" from "not answered yet".
                answers.push_back(pids);
            });
        };
        ask();
        EXPECT_TRUE(engine->scanCycle().isScanning()) << "asking starts the first scan";
        ask();
        EXPECT_TRUE(answers.empty());
        world.settle();
        // Two equal entries, one for each request that waited.
        EXPECT_EQ(answers, (std::vector<std::vector<Pid>>(2, c.listed)));
        ask();
        EXPECT_EQ(answers.size(), 3u) << "once a scan has finished, at once";
        // Three requests, one listing. A failed first scan counts as finished too, so the third
        // request doesn't start another.
        EXPECT_EQ(world.enumerateCalls.size(), 1u);
    }
}

// The clean-log file's replacements (each write renames a finished file into place).
int renamesInto(int inotifyFd, const std::string& name) {
    int count = 0;
    // The buffer is read through inotify_event pointers, so it needs that type's alignment, which
    // a plain char array doesn't promise.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        // The descriptor must be non-blocking: once the queue is empty, read() returns -1 and the
        // count is returned. On a blocking one this loop would hang.
        const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
        if (n <= 0) return count;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // The name is padded with null bytes and len counts the padding, so it is compared as
            // a C string and not by length.
            if ((event->mask & IN_MOVED_TO) && event->len && name == event->name) ++count;
            // Records vary in size: the fixed header plus len bytes of name, padding included.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

TEST(FreshClean, ABatchCleanWritesTheLogOnceAndNotOnTheMainThread) {
    FakeWorld world;
    std::vector<Pid> pids;
    for (Pid pid = 100; pid < 400; ++pid) pids.push_back(pid);
    world.enumerated = safeItems(pids);
    auto engine = world.makeEngine();
    world.scanNow(*engine);
    const auto file = engine->cleanLog().fileURL();
    // The folder must exist before the watch is added, or inotify_add_watch fails.
    std::filesystem::create_directories(file.parent_path());
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Watches the folder, since the file doesn't exist yet and a rename into place is reported
    // there under the new name. Events queue up from here until renamesInto() reads them.
    ASSERT_GE(::inotify_add_watch(watch, file.parent_path().c_str(), IN_MOVED_TO), 0);
    int announced = 0;
    auto sub = engine->cleanLog().observe([&] { ++announced; });

    std::optional<Summary> summary;
    engine->cleaning().cleanAllSafe([&](Summary s) { summary = s; });
    world.userInitiated->runAll();  // the fresh scan
    world.main->runPending();
    ASSERT_EQ(world.defaultPool->pendingCount(), 1u) << "one job ends all 300";
    // Runs just the kill job. Draining the whole pool could also run the write that follows and
    // hide the state checked below.
    world.defaultPool->runOne();
    world.main->runPending();  // the outcomes: 300 events recorded
    EXPECT_EQ(engine->cleanLog().events().size(), 300u);
    EXPECT_EQ(announced, 1);
    EXPECT_FALSE(std::filesystem::exists(file)) << "the main thread wrote nothing";
    EXPECT_EQ(world.defaultPool->pendingCount(), 1u) << "the write waits on the pool";
    EXPECT_FALSE(summary) << "the answer waits for the file";

    world.settle();
    ASSERT_TRUE(summary);
    // All 300 asked for, all 300 cleaned, and 1024 for each of them.
    EXPECT_EQ(*summary, (Summary{300, 300, 300 * 1024}));
    EXPECT_EQ(CleanLogFile::load(file, 1000).size(), 300u);
    EXPECT_EQ(renamesInto(watch, file.filename().string()), 1);
    // Still one: finishing the file write doesn't announce the same events again.
    EXPECT_EQ(announced, 1);
    ::close(watch);
}

}  // namespace
}  // namespace vorlent
