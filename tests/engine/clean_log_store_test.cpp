// The clean-log store over the shared, locked clean-log file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "vorlent/CleanLogFile.h"
#include "vorlent/Paths.h"
#include "vorlent/engine/CleanLogStore.h"
#include "vorlent/engine/testing/Fakes.h"

namespace vorlent {
namespace {

// Drives CleanLogStore against a real path in a temporary folder and compares three views: the
// events in memory, what CleanLogFile::load reads back and what observers were told. Other writers
// are played by calling CleanLogFile directly or by holding the lock file. Events are built from
// one integer, so event(2) made twice compares equal and a higher number is a later event. Tests
// that pass in a fake loop or pool have to run it by hand before a deferred write lands.
CleanEvent event(int i) {
    return CleanEvent{"vite", "p" + std::to_string(i), i,
                      Timestamp{} + std::chrono::seconds(1'700'000'000 + i)};
}

struct StoreFixture : ::testing::Test {
    testing::FakeWorld world;  // for its temporary folder
    // Taken from world, so it has to stay declared below it: members are initialised in
    // declaration order.
    std::filesystem::path file = world.cleanLogFile;
};

TEST_F(StoreFixture, MissingFileStartsEmptyAndFirstRecordCreatesIt) {
    CleanLogStore store(file, 1000);
    EXPECT_TRUE(store.events().empty());
    std::vector<std::size_t> sizesSeen;
    bool fileExistedWhenTold = false;
    // Looks at the store and the disk from inside the callback. An announcement sent before the
    // change would push 0, and one sent before the write would find no file.
    auto sub = store.observe([&] {
        sizesSeen.push_back(store.events().size());
        fileExistedWhenTold = std::filesystem::exists(file);
    });
    store.record(event(1));
    EXPECT_EQ(sizesSeen, std::vector<std::size_t>{1}) << "told once, after the change";
    EXPECT_TRUE(fileExistedWhenTold) << "told after the file is written";
    EXPECT_EQ(store.events(), std::vector<CleanEvent>{event(1)});
    EXPECT_EQ(CleanLogFile::load(file, 1000), store.events());
}

TEST_F(StoreFixture, CapDropsTheOldest) {
    std::vector<CleanEvent> full;
    // Events 0 to 999 fill the cap exactly, so one more record has to push out event(0) and leave
    // event(1) in front.
    for (int i = 0; i < 1000; ++i) full.push_back(event(i));
    CleanLogFile::save(full, file);
    CleanLogStore store(file, 1000);
    ASSERT_EQ(store.events().size(), 1000u);
    store.record(event(5000));
    ASSERT_EQ(store.events().size(), 1000u);
    EXPECT_EQ(store.events().front(), event(1));
    EXPECT_EQ(store.events().back(), event(5000));
}

TEST_F(StoreFixture, EventsWrittenByOthersAreMergedNotOverwrittenAndReloaded) {
    CleanLogStore store(file, 1000);
    store.record(event(1));
    // Without this, each record would be followed by a needless reload and a second announcement.
    EXPECT_FALSE(store.reloadIfChanged()) << "our own write is no change";
    // The CLI appends meanwhile.
    CleanLogFile::append({event(2)}, file, 1000);
    std::vector<std::vector<CleanEvent>> seen;
    // Copies the whole list instead of counting, so an announcement made before the merge would
    // show up as an extra, shorter entry.
    auto watch = store.observe([&] { seen.push_back(store.events()); });
    // Memory holds just event(1) here while the file holds 1 and 2. The record has to take in the
    // file's events before saving, or event(2) would be lost.
    store.record(event(3));
    EXPECT_EQ(store.events(), (std::vector<CleanEvent>{event(1), event(2), event(3)}));
    EXPECT_EQ(seen, std::vector<std::vector<CleanEvent>>{store.events()})
        << "one announcement, with the merged events";
    watch.cancel();

    CleanLogFile::append({event(4)}, file, 1000);
    int told = 0;
    auto sub = store.observe([&] { ++told; });
    // The reload picks up event(4) and tells observers once. The second call finds the file as
    // this one left it and returns false.
    EXPECT_TRUE(store.reloadIfChanged());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(store.events().back(), event(4));
    EXPECT_FALSE(store.reloadIfChanged());
}

TEST_F(StoreFixture, AFailedSaveKeepsTheEventInMemory) {
    // A folder where the file should be: nothing can be written there.
    std::filesystem::create_directories(file);
    CleanLogStore store(file, 1000);
    store.record(event(1));
    // Goes through the failing save a second time: event(1), which exists in memory alone, has to
    // survive that too.
    store.record(event(2));
    EXPECT_EQ(store.events(), (std::vector<CleanEvent>{event(1), event(2)}));
}

TEST_F(StoreFixture, EngineReloadsBeforePublishing) {
    auto engine = world.makeEngine();
    // Appended once the engine exists, so the event has to reach its log through the scan that
    // follows.
    CleanLogFile::append({event(9)}, file, 1000);
    world.scanNow(*engine);
    EXPECT_EQ(engine->cleanLog().events(), std::vector<CleanEvent>{event(9)});
}

// The tray's store never waits on another process's lock: the event waits in memory and the
// write is retried on the main loop's clock.
TEST_F(StoreFixture, HeldLockDefersTheWriteInsteadOfWaiting) {
    auto main = std::make_shared<testing::FakeMainLoop>();
    CleanLogStore store(file, 1000, main);
    // O_CREAT makes the lock file but not its parent folder, so the folder has to come first.
    std::filesystem::create_directories(file.parent_path());
    auto lockFile = file;
    // += appends to the name without a separator, where /= would make a child path: the lock sits
    // beside the log.
    lockFile += ".lock";
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // An flock belongs to the open file description, so this one also blocks a descriptor opened
    // separately in the same process.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    store.record(event(1));  // returns at once
    EXPECT_EQ(store.events(), std::vector<CleanEvent>{event(1)});
    EXPECT_EQ(store.pendingCount(), 1u);
    EXPECT_FALSE(std::filesystem::exists(file));
    main->advance(1.0);
    EXPECT_EQ(store.pendingCount(), 1u) << "still held";
    ::close(fd);
    // Closing the only descriptor released the lock, so the retry gets through and the pending
    // event reaches the file.
    main->advance(1.0);
    EXPECT_EQ(store.pendingCount(), 0u);
    EXPECT_EQ(CleanLogFile::load(file, 1000), std::vector<CleanEvent>{event(1)});
    EXPECT_EQ(main->activeTimerCount(), 0u) << "no retry once written";
}

// With a pool the file is written there, one write at a time; what is recorded meanwhile goes
// with the next write.
TEST_F(StoreFixture, WritesRunOnThePoolOneAtATimeAndTakeWhatCameMeanwhile) {
    auto main = std::make_shared<testing::FakeMainLoop>();
    auto pool = std::make_shared<testing::ManualPool>();
    CleanLogStore store(file, 1000, main, pool);
    int announced = 0;
    auto sub = store.observe([&] { ++announced; });
    store.record(std::vector<CleanEvent>{event(1), event(2)});
    EXPECT_EQ(announced, 1) << "one announcement per batch";
    EXPECT_EQ(store.events(), (std::vector<CleanEvent>{event(1), event(2)}));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(pool->pendingCount(), 1u);
    bool written = false;
    // Asked while 1 and 2 are queued and before 3 is recorded. The callback still waits for 3,
    // since it fires when nothing is left to write.
    store.whenWritten([&] { written = true; });
    store.record(event(3));
    EXPECT_EQ(pool->pendingCount(), 1u) << "one write at a time";
    // Events 1 and 2 count as pending until their write is finished; 3 waits for the one after it.
    EXPECT_EQ(store.pendingCount(), 3u);

    pool->runAll();
    // The loop has to run after the pool: the finished write is taken in there, and the write for
    // event 3 follows.
    main->runPending();
    EXPECT_EQ(CleanLogFile::load(file, 1000), (std::vector<CleanEvent>{event(1), event(2)}));
    EXPECT_FALSE(written) << "event 3 is still to be written";
    pool->runAll();
    main->runPending();
    EXPECT_EQ(CleanLogFile::load(file, 1000),
              (std::vector<CleanEvent>{event(1), event(2), event(3)}));
    EXPECT_TRUE(written);
    EXPECT_EQ(store.pendingCount(), 0u);
    // One for the batch of 1 and 2, one for event 3.
    EXPECT_EQ(announced, 2) << "the writes themselves changed nothing shown";
    EXPECT_FALSE(store.reloadIfChanged()) << "our own writes are no change";
}

TEST_F(StoreFixture, FailedWritesAreReportedOnceUntilOneSucceeds) {
    std::filesystem::create_directories(file);  // the log is a directory
    CleanLogStore store(file, 1000);
    std::vector<std::string> failures;
    auto sub = store.observeWriteFailures([&](const std::string& why) { failures.push_back(why); });
    store.record(event(1));
    store.record(event(2));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("a directory, not a file"), std::string::npos) << failures[0];
    EXPECT_EQ(store.events(), (std::vector<CleanEvent>{event(1), event(2)}));
    // remove takes away a directory only if it is empty, so this also relies on the failed saves
    // having left nothing inside. The path is then free for a real file.
    std::filesystem::remove(file);
    store.record(event(3));
    EXPECT_FALSE(store.lastWriteFailure());
    EXPECT_EQ(CleanLogFile::load(file, 1000),
              (std::vector<CleanEvent>{event(1), event(2), event(3)}))
        << "what waited in memory goes with the next write";
}

TEST(EngineCleanLog, AFailedLogWritePostsOneNotification) {
    testing::FakeWorld world;
    std::filesystem::create_directories(world.cleanLogFile);
    world.enumerated = {testing::makeItem(1), testing::makeItem(2)};
    auto engine = world.makeEngine();
    world.scanNow(*engine);
    // Two processes end but their events fail as one write, hence one notification. The clean's
    // own result goes to the callback and posts nothing.
    engine->cleaning().cleanAllSafe([](CleanSummary) {});
    world.settle();
    ASSERT_EQ(world.killed.size(), 2u);
    ASSERT_EQ(world.notifier->posted.size(), 1u);
    EXPECT_EQ(world.notifier->posted[0].title, "Clean log not written");
    EXPECT_NE(world.notifier->posted[0].body.find("a directory, not a file"), std::string::npos)
        << world.notifier->posted[0].body;
}

}  // namespace
}  // namespace vorlent
