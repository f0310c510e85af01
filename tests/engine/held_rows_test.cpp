// The rows the Processes tab shows: held still while the user points at them, and the engine's
// kill bookkeeping that the rows read ("Ending…", a row gone once its process ended).
#include <gtest/gtest.h>

#include <algorithm>

#include "vorlent/engine/HeldRows.h"
#include "vorlent/engine/ProcessesModel.h"
#include "vorlent/engine/testing/Fakes.h"

namespace vorlent {
namespace {

using testing::FakeWorld;
using testing::makeItem;

// The PID and the start ticks together tell processes apart: instance(10, 1) and instance(10, 2)
// share a PID but are two processes.
ProcessItem instance(Pid pid, std::uint64_t startTicks) {
    auto item = makeItem(pid);
    item.startTime = ProcStartTime{startTicks};
    return item;
}

ShownScan scanOf(std::vector<ProcessItem> items) {
    return ShownScan{std::move(items), {}, {}, {}};
}

// Keeps the row order, as the tests also check the order in which rows are shown.
std::vector<Pid> pids(const ShownScan& scan) {
    std::vector<Pid> out;
    for (const auto& item : scan.items) out.push_back(item.pid);
    return out;
}

TEST(HeldRows, AScanPublishedWhileHeldWaitsUntilTheLastHoldIsReleased) {
    HeldRows rows;
    // With no hold the scan is shown at once, and true reports that the rows changed.
    EXPECT_TRUE(rows.offer(scanOf({instance(10, 1), instance(11, 1)})));
    rows.hold(HeldRows::Hold::pointer);
    rows.hold(HeldRows::Hold::menu);

    // 11 ended and 12 appeared; 10 was replaced by another process with a reused PID.
    EXPECT_FALSE(rows.offer(scanOf({instance(12, 1), instance(10, 2)})));
    // Both the old rows and their old order stay, so nothing moves under the pointer.
    EXPECT_EQ(pids(rows.shown()), (std::vector<Pid>{10, 11}));
    EXPECT_TRUE(rows.hasWaiting());
    // Being gone is judged against the waiting scan, while the row itself is still on screen.
    EXPECT_TRUE(rows.isGone(instance(11, 1)));
    EXPECT_TRUE(rows.isGone(instance(10, 1))) << "a reused PID is another process";

    EXPECT_FALSE(rows.release(HeldRows::Hold::pointer)) << "the menu still holds the rows";
    EXPECT_EQ(pids(rows.shown()), (std::vector<Pid>{10, 11}));
    EXPECT_TRUE(rows.release(HeldRows::Hold::menu));
    // The order now comes from the scan that waited: 12 before 10.
    EXPECT_EQ(pids(rows.shown()), (std::vector<Pid>{12, 10}));
    EXPECT_FALSE(rows.hasWaiting());
    EXPECT_FALSE(rows.isGone(instance(10, 2)));
}

TEST(HeldRows, ALaterScanReplacesTheWaitingOneAndAnEqualScanCancelsIt) {
    HeldRows rows;
    rows.offer(scanOf({instance(10, 1)}));
    rows.hold(HeldRows::Hold::pointer);
    rows.offer(scanOf({}));
    rows.offer(scanOf({instance(10, 1), instance(12, 1)}));
    // The empty scan alone would have made 10 gone. The later one lists it again, so only the
    // newest waiting scan counts.
    EXPECT_FALSE(rows.isGone(instance(10, 1)));
    // The process came back to what is shown: nothing waits any more.
    rows.offer(scanOf({instance(10, 1)}));
    EXPECT_FALSE(rows.hasWaiting());
    // The last hold is lifted, yet the result is false: nothing waited, so the rows don't change.
    EXPECT_FALSE(rows.release(HeldRows::Hold::pointer));

    rows.hold(HeldRows::Hold::menu);
    rows.offer(scanOf({}));
    EXPECT_TRUE(rows.releaseAll());
    EXPECT_TRUE(rows.shown().items.empty());
    EXPECT_FALSE(rows.isHeld());
}

// Member order matters: the engine is made from the world and the model from the engine. The rows
// come before the model, so they outlive the pointer that showFrom() is given.
struct HeldModelFixture : ::testing::Test {
    FakeWorld world;
    std::shared_ptr<ScanEngine> engine = world.makeEngine();
    HeldRows rows;
    ProcessesModel model{*engine};

    // Scans and then offers the result to the rows, so under a hold the engine has the new list
    // while the rows keep the old one. Leaving out cwds clears the folders of the previous call.
    void publish(std::vector<ProcessItem> items, CwdMap cwds = {}) {
        world.enumerated = std::move(items);
        world.cwds = std::move(cwds);
        world.scanNow(*engine);
        rows.offer(ShownScan{engine->scanCycle().items(), engine->scanCycle().cwds(),
                             engine->scanCycle().listeningPorts(),
                             engine->scanCycle().containerOwners()});
    }
};

TEST_F(HeldModelFixture, CleanAllAndTheSoleKillFollowTheRowsShownNotTheWaitingScan) {
    model.showFrom(&rows);
    publish({instance(10, 1), instance(11, 1)});
    rows.hold(HeldRows::Hold::pointer);
    // The waiting scan lists a new process and drops 11.
    publish({instance(10, 1), instance(20, 1)});
    std::vector<Pid> listed;
    for (const auto& item : model.sweepableSafeItems()) listed.push_back(item.pid);
    // Shown are 10 and 11, waiting are 10 and 20. Only 10 is in both, so only 10 may be swept.
    EXPECT_EQ(listed, std::vector<Pid>{10}) << "11 is gone, 20 is not on screen";
    // Two rows are shown, but with 11 gone just one can be killed, which is enough for the sole
    // kill.
    EXPECT_TRUE(model.soleSafeKillEnabled());
    EXPECT_FALSE(model.isActionable(instance(11, 1)));
}

TEST_F(HeldModelFixture, ProtectionIsJudgedByTheWorkingDirectoryTheRowShows) {
    model.showFrom(&rows);
    engine->settings().setProtectedProjects({"~/code/api"});
    publish({instance(10, 1)}, {{10, ProcessCwd{"api", "~/code/api", "~/code/api"}}});
    rows.hold(HeldRows::Hold::pointer);
    // The next scan no longer knows the folder: the shown row is still protected.
    publish({instance(10, 1)});
    // The folder has to come from the shown scan, because the engine's newest one has no entry for
    // 10.
    EXPECT_TRUE(model.showsLock(rows.shown().items.front()));
    EXPECT_TRUE(model.sweepableSafeItems().empty());
}

TEST_F(HeldModelFixture, ARowBeingEndedIsAnnouncedAndLeavesWhenItsProcessEnded) {
    publish({instance(10, 1), instance(11, 1)});
    world.killOutcomes[11] = Kill::KillOutcome::notKilled;
    std::vector<ScanEngine::Field> fields;
    auto subscription = engine->subscribe([&](const ScanEngine::Changes& changes) {
        for (auto f : changes.fields()) fields.push_back(f);
    });

    // No outcome is delivered between these two calls, so the list keeps both items and index 1
    // still means 11.
    engine->cleaning().killItem(engine->scanCycle().items()[0]);
    engine->cleaning().killItem(engine->scanCycle().items()[1]);
    // One announcement for each kill as it starts, before any job has run.
    EXPECT_EQ(std::count(fields.begin(), fields.end(), ScanEngine::Field::killsInFlight), 2);
    EXPECT_TRUE(model.isEnding(instance(10, 1)));
    EXPECT_FALSE(model.isActionable(instance(11, 1)));
    EXPECT_FALSE(model.isEnding(instance(10, 2))) << "another process with the same PID";
    // Both rows are being ended, so a clean-all now finds nothing and can't try them a second
    // time.
    EXPECT_TRUE(model.sweepableSafeItems().empty());

    // Run the kills and deliver their outcomes, but not yet the rescan they start.
    world.defaultPool->runAll();
    // Delivers the outcomes only. The rescan's background part is left unrun, so the missing row
    // below comes from the kill bookkeeping and not from a new listing.
    world.main->runPending();
    EXPECT_FALSE(model.isEnding(instance(10, 1)));
    std::vector<Pid> left;
    for (const auto& item : engine->scanCycle().items()) left.push_back(item.pid);
    EXPECT_EQ(left, std::vector<Pid>{11}) << "the ended one goes at once, the survivor stays";
    // Two announcements came at the start, and at least two more must follow as the kills finish,
    // including the one that failed.
    EXPECT_GE(std::count(fields.begin(), fields.end(), ScanEngine::Field::killsInFlight), 4);
}

}  // namespace
}  // namespace vorlent
