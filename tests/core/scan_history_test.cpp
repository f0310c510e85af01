/*
 * Feeds CPU readings into a ScanHistory and checks what it remembers of each process and when it
 * calls one idle. Samples are kept per pid and start time, in a window of limited depth. Each scan
 * goes through recording, which returns a new history, so a caller must keep the result for the
 * next scan to build on it.
 */
#include "vorlent/ScanHistory.h"

#include <gtest/gtest.h>

namespace vorlent {
namespace {

using Obs = ScanHistory::Observation;
const std::optional<ProcStartTime> t1 = ProcStartTime{10001};
const std::optional<ProcStartTime> t2 = ProcStartTime{10002};

// Makes one recording call per reading, since a key repeated within one call keeps only its last
// reading.
ScanHistory record(ScanHistory h, const std::vector<double>& cpus, Pid pid = 7,
                   std::optional<ProcStartTime> start = t1) {
    for (double cpu : cpus) h = h.recording({Obs{pid, start, cpu}});
    return h;
}

TEST(ScanHistory, KeepsTheLastWindowOfSamples) {
    // Six readings into a window of five push out 5.0, which would otherwise spoil the low
    // verdict.
    auto h = record(ScanHistory{}, {5.0, 0.5, 0.2, 0.1, 0.3, 0.4});
    EXPECT_EQ(h.samples(7, t1), (std::vector<double>{0.5, 0.2, 0.1, 0.3, 0.4}));
    EXPECT_TRUE(h.isSustainedLowCPU(7, t1));
    EXPECT_EQ(h.windowDepth, 5);
}

TEST(ScanHistory, IdleNeedsEnoughStrictlyLowSamples) {
    // Two samples are too few and three suffice; a reading of exactly 1.0 already counts as high.
    EXPECT_FALSE(record(ScanHistory{}, {0.1, 0.1}).isSustainedLowCPU(7, t1));
    EXPECT_TRUE(record(ScanHistory{}, {0.1, 0.1, 0.1}).isSustainedLowCPU(7, t1));
    EXPECT_FALSE(record(ScanHistory{}, {0.1, 1.0, 0.1}).isSustainedLowCPU(7, t1));
    EXPECT_TRUE(ScanHistory{}.isSustainedLowCPU(7, t1, 1.0, 0));  // none of no samples is high
    EXPECT_FALSE(ScanHistory{}.isSustainedLowCPU(7, t1));
}

TEST(ScanHistory, RecordingReplacesTheKeySetAndLeavesTheReceiver) {
    const auto before = record(ScanHistory{}, {0.1, 0.2}, 7, t1);
    const auto after = before.recording({Obs{8, std::nullopt, 3.0}, Obs{7, t2, 0.5}});
    EXPECT_EQ(before.samples(7, t1), (std::vector<double>{0.1, 0.2}));  // unchanged
    EXPECT_TRUE(after.samples(7, t1).empty());                          // not observed: gone
    EXPECT_EQ(after.samples(7, t2), (std::vector<double>{0.5}));        // new instance, own window
    EXPECT_EQ(after.samples(8, std::nullopt), (std::vector<double>{3.0}));
    EXPECT_TRUE(after.samples(8, t1).empty());

    // One key twice in one scan: the old window plus the later sample only.
    const auto twice = before.recording({Obs{7, t1, 9.0}, Obs{7, t1, 0.3}});
    EXPECT_EQ(twice.samples(7, t1), (std::vector<double>{0.1, 0.2, 0.3}));

    const auto empty = before.recording({});
    EXPECT_TRUE(empty.series.empty());
    EXPECT_EQ(empty, ScanHistory{});
}

TEST(ScanHistory, DegenerateDepths) {
    for (int depth : {0, -3}) {
        auto h = record(ScanHistory{depth}, {0.1, 0.1, 0.1});
        // The key is recorded even though its window holds nothing, so three low readings still
        // leave too few samples.
        ASSERT_EQ(h.series.size(), 1u) << depth;
        EXPECT_TRUE(h.samples(7, t1).empty());
        EXPECT_FALSE(h.isSustainedLowCPU(7, t1));
    }
}

}  // namespace
}  // namespace vorlent
