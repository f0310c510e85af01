// The clean-log store over the shared, locked clean-log file.
#include <gtest/gtest.h>

#include <thread>

#include "vorlent/CleanLogFile.h"
#include "vorlent/Paths.h"
#include "vorlent/engine/CleanLogStore.h"
#include "vorlent/engine/testing/Fakes.h"

namespace vorlent {
namespace {

CleanEvent event(int i) {
    return CleanEvent{"vite", "p" + std::to_string(i), i,
                      Timestamp{} + std::chrono::seconds(1'700'000'000 + i)};
}

struct StoreFixture : ::testing::Test {
    testing::FakeWorld world;  // for its temporary folder
    std::filesystem::path file = world.cleanLogFile;
};

TEST_F(StoreFixture, MissingFileStartsEmptyAndFirstRecordCreatesIt) {
    CleanLogStore store(file, 1000);
    EXPECT_TRUE(store.events().empty());
    std::vector<std::size_t> sizesSeen;
    bool fileExistedWhenTold = true;
    auto sub = store.observe([&] {
        sizesSeen.push_back(store.events().size());
        fileExistedWhenTold = std::filesystem::exists(file);
    });
    store.record(event(1));
    EXPECT_EQ(sizesSeen, std::vector<std::size_t>{0}) << "told before the change";
    EXPECT_FALSE(fileExistedWhenTold) << "told before the file is written";
    EXPECT_EQ(store.events(), std::vector<CleanEvent>{event(1)});
    EXPECT_EQ(CleanLogFile::load(file, 1000), store.events());
}

TEST_F(StoreFixture, CapDropsTheOldest) {
    std::vector<CleanEvent> full;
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
    EXPECT_FALSE(store.reloadIfChanged()) << "our own write is no change";
    // The CLI appends meanwhile.
    CleanLogFile::append({event(2)}, file, 1000);
    store.record(event(3));
    EXPECT_EQ(store.events(), (std::vector<CleanEvent>{event(1), event(2), event(3)}));

    CleanLogFile::append({event(4)}, file, 1000);
    int told = 0;
    auto sub = store.observe([&] { ++told; });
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
    store.record(event(2));
    EXPECT_EQ(store.events(), (std::vector<CleanEvent>{event(1), event(2)}));
}

TEST_F(StoreFixture, EngineReloadsBeforePublishing) {
    auto engine = world.makeEngine();
    CleanLogFile::append({event(9)}, file, 1000);
    world.scanNow(*engine);
    EXPECT_EQ(engine->cleanLog().events(), std::vector<CleanEvent>{event(9)});
}

}  // namespace
}  // namespace vorlent
