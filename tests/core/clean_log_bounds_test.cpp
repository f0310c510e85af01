// The clean log stays one its own reader accepts, whatever is appended to it: bounded in
// events, in age and in bytes, with stored labels cut to a sane length.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "vorlent/CleanLogFile.h"
#include "vorlent/SafeFile.h"
#include "vorlent/Text.h"

namespace vorlent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

const Timestamp base = Timestamp{} + std::chrono::hours(24 * 365 * 55);

CleanEvent eventAt(std::chrono::seconds offset, std::string label = "web",
                   std::string kind = "vite") {
    return CleanEvent{std::move(kind), std::move(label), 1, base + offset};
}

std::uintmax_t sizeOf(const fs::path& file) {
    std::error_code ec;
    return fs::file_size(file, ec);
}

TEST(CleanLogBounds, WhatIsWrittenIsAlwaysReadBack) {
    // Every character a control character: six bytes each in JSON.
    const std::string controls(5000, '\x01');
    std::string accents;
    for (int i = 0; i < 600; ++i) accents += "\xc3\xa9";  // é, two bytes
    struct Case {
        const char* name;
        int events;
        std::chrono::seconds apart;
        std::string label;
        std::string kind;
        std::int64_t cap;
        std::size_t atMost;  // events kept
    };
    const std::vector<Case> cases = {
        {"control characters in the folder name", 600, 1s, controls, "vite", 1000, 600},
        {"control characters in the custom label", 600, 1s, "web", controls, 1000, 600},
        {"long UTF-8 names", 1000, 1s, accents, accents, 1000, 1000},
        {"more than ten thousand", 12000, 1s, "web", "vite", 20000, 10000},
        {"older than thirty days", 100, 24h, "web", "vite", 1000, 31},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path file = tmp.path() / "Vorlent" / "clean-log.json";
        std::vector<CleanEvent> events;
        for (int i = 0; i < c.events; ++i) events.push_back(eventAt(c.apart * i, c.label, c.kind));
        auto result = CleanLogFile::appendReporting(events, file, c.cap);
        ASSERT_EQ(result.status, CleanLogFile::AppendResult::Status::written)
            << c.name << ": " << result.error;
        EXPECT_LE(sizeOf(file), CleanLogFile::maxFileBytes) << c.name;
        auto read = SafeFile::read(file);
        ASSERT_EQ(read.status, SafeFile::FileStatus::ok) << c.name << ": " << read.error;
        const auto stored = CleanLogFile::decode(read.value);
        ASSERT_TRUE(stored) << c.name;
        EXPECT_EQ(*stored, result.value) << c.name;
        EXPECT_LE(stored->size(), c.atMost) << c.name;
        EXPECT_GT(stored->size(), 0u) << c.name;
        // The newest event is always kept; what goes is the oldest.
        EXPECT_EQ(stored->back().timestamp, events.back().timestamp) << c.name;
        for (const auto& e : *stored) {
            EXPECT_LE(e.projectLabel.size(), CleanEventCoding::maxStoredTextBytes) << c.name;
            EXPECT_LE(e.kind.size(), CleanEventCoding::maxStoredTextBytes) << c.name;
            EXPECT_TRUE(Text::isValidUtf8(e.projectLabel)) << c.name;
            EXPECT_TRUE(e.timestamp >= events.back().timestamp - CleanLogFile::maxAge) << c.name;
        }
        // And the next append still reads it.
        auto again = CleanLogFile::appendReporting({eventAt(c.apart * c.events, c.label, c.kind)},
                                                   file, c.cap);
        EXPECT_EQ(again.status, CleanLogFile::AppendResult::Status::written) << c.name;
        EXPECT_LE(sizeOf(file), CleanLogFile::maxFileBytes) << c.name;
        EXPECT_FALSE(CleanLogFile::load(file, c.cap).empty()) << c.name;
    }
}

TEST(CleanLogBounds, LabelsAreCutAtTheEndOfAWholeCharacter) {
    std::string accents;
    for (int i = 0; i < 600; ++i) accents += "\xc3\xa9";
    EXPECT_EQ(CleanEventCoding::stored(eventAt(0s, accents)).projectLabel.size(), 1024u);
    EXPECT_EQ(CleanEventCoding::stored(eventAt(0s, "a" + accents)).projectLabel.size(), 1023u);
    EXPECT_TRUE(
        Text::isValidUtf8(CleanEventCoding::stored(eventAt(0s, "a" + accents)).projectLabel));
    EXPECT_EQ(CleanEventCoding::stored(eventAt(0s, "web")), eventAt(0s, "web"));
}

// A log that an earlier version let grow past what the reader takes is kept aside whole, and
// the log starts over, rather than refusing every event from then on.
TEST(CleanLogBounds, ALogTooBigToReadIsKeptAsideAndTheLogStartsOver) {
    TempDir tmp;
    const fs::path file = tmp.path() / "Vorlent" / "clean-log.json";
    fs::create_directories(file.parent_path());
    const std::string big = "[" + std::string(SafeFile::defaultMaxBytes + 100, ' ') + "]";
    std::ofstream(file, std::ios::binary) << big;
    auto result = CleanLogFile::appendReporting({eventAt(0s)}, file, 1000);
    ASSERT_EQ(result.status, CleanLogFile::AppendResult::Status::written) << result.error;
    EXPECT_EQ(CleanLogFile::load(file, 1000), std::vector<CleanEvent>{eventAt(0s)});
    int asides = 0;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        if (entry.path().filename().string().starts_with("clean-log.json.unreadable-")) {
            ++asides;
            EXPECT_EQ(fs::file_size(entry.path()), big.size());
        }
    }
    EXPECT_EQ(asides, 1);
}

}  // namespace
}  // namespace vorlent
