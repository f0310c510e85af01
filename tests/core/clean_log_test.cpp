/*
 * Checks the clean log from a single record up to a file shared by several processes. The first
 * tests work in memory: timestamp and JSON coding, building an event from a process, window
 * statistics and trimming to a cap. The rest go through the file, where an append reads the stored
 * events, adds the new ones, trims and writes back under a lock held on a sibling file. They cover
 * broken input, refused file types, missing permissions, a busy lock and concurrent writers. Both
 * fixtures give each test its own folder, so tests share no state on disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "UniqueName.h"
#include "Users.h"
#include "vorlent/CleanEvent.h"
#include "vorlent/CleanLog.h"
#include "vorlent/CleanLogFile.h"

namespace vorlent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A bad literal fails the test but still returns a value, the epoch. ASSERT_TRUE cannot be used
// here, since it needs a function returning void.
Timestamp at(std::string_view iso) {
    auto t = CleanEventCoding::parseTimestamp(iso);
    EXPECT_TRUE(t.has_value()) << iso;
    return t.value_or(Timestamp{});
}

CleanEvent event(std::string kind, std::string_view iso, std::int64_t rss = 100,
                 std::string project = "web") {
    return CleanEvent{std::move(kind), std::move(project), rss, at(iso)};
}

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened comes back
// as an empty string.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Puts the log one folder below dir_ and does not create that folder. Saving therefore has to make
// it, and a test can tell from its absence that nothing was written.
class CleanLogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               (testing::uniqueName("vorlent-cleanlog-") + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears whatever a run that ended before TearDown may have left under the same name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        file_ = dir_ / "Vorlent" / "clean-log.json";
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(std::string_view bytes) {
        fs::create_directories(file_.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before the test goes on.
        std::ofstream(file_, std::ios::binary) << bytes;
    }
    fs::path dir_;
    fs::path file_;
};

// ---- timestamps and the event record ----

TEST(CleanEventCoding, TimestampsAreWholeSecondsInUTC) {
    auto t = at("2025-01-31T09:05:00Z");
    EXPECT_EQ(t.time_since_epoch(), std::chrono::seconds(1738314300));
    EXPECT_EQ(CleanEventCoding::formatTimestamp(t), "2025-01-31T09:05:00Z");
    // Fractions are cut off, not rounded: 09:05:00.999 still prints as 09:05:00.
    EXPECT_EQ(CleanEventCoding::formatTimestamp(t + 999ms), "2025-01-31T09:05:00Z");
    EXPECT_EQ(CleanEventCoding::formatTimestamp(at("2024-02-29T23:59:59Z")),
              "2024-02-29T23:59:59Z");

    // Only the exact form that formatTimestamp writes is read back. Refused are fractions, numeric
    // offsets, lower-case letters, missing padding, dates and times that do not exist, a leap
    // second, a year as early as 1500, a sign in place of a digit and trailing blanks.
    for (std::string_view bad :
         {"2025-01-31T09:05:00.5Z", "2025-01-31T09:05:00.000Z", "2025-01-31T09:05:00+00:00",
          "2025-01-31t09:05:00z", "2025-01-31 09:05:00Z", "2025-1-31T09:05:00Z",
          "2025-02-30T09:05:00Z", "2025-13-01T09:05:00Z", "2025-01-31T24:00:00Z",
          "2025-01-31T09:60:00Z", "2025-01-31T09:05:60Z", "1500-01-01T00:00:00Z",
          "+025-01-31T09:05:00Z", "2025-01-31T09:05:00Z ", ""})
        EXPECT_EQ(CleanEventCoding::parseTimestamp(bad), std::nullopt) << bad;
}

TEST(CleanEventCoding, DecodeNeedsAllFourKeysWithTheirTypes) {
    json good = {{"kind", "vite"},
                 {"projectLabel", "web"},
                 {"rssKB", 2048},
                 {"timestamp", "2025-01-31T09:05:00Z"}};
    auto expected = event("vite", "2025-01-31T09:05:00Z", 2048);
    EXPECT_EQ(CleanEventCoding::decode(good), expected);
    EXPECT_EQ(CleanEventCoding::encode(expected), good);

    // Unknown keys are ignored, so a file with additional fields still loads.
    json extra = good;
    extra["note"] = {1, 2};
    EXPECT_EQ(CleanEventCoding::decode(extra), expected);
    // A number written as 2048.0 counts as the integer 2048, while 2048.5 below is refused because
    // it has no exact integer value.
    json wholeFloat = good;
    wholeFloat["rssKB"] = 2048.0;
    EXPECT_EQ(CleanEventCoding::decode(wholeFloat), expected);

    // Returns a copy of the good record with one key changed, or removed when the value is the
    // discarded marker. A JSON null cannot serve as that marker, because null is itself one of the
    // bad values tried.
    auto spoiled = [&](const char* key, json value) {
        json j = good;
        if (value.is_discarded())
            j.erase(key);
        else
            j[key] = value;
        return j;
    };
    const json missing = json(json::value_t::discarded);
    // The large rssKB is 2^64 - 1, which does not fit the signed 64-bit field, and must be refused
    // instead of wrapping to -1. A boolean is no number here either. The last two entries are not
    // objects at all.
    for (const json& bad :
         {spoiled("rssKB", missing), spoiled("kind", missing), spoiled("timestamp", missing),
          spoiled("kind", nullptr), spoiled("kind", 3), spoiled("projectLabel", json::array()),
          spoiled("rssKB", "2048"), spoiled("rssKB", 2048.5), spoiled("rssKB", true),
          spoiled("rssKB", 18446744073709551615ull), spoiled("timestamp", 1738314300),
          spoiled("timestamp", "2025-01-31T09:05:00.250Z"), json::array(), json("x")})
        EXPECT_EQ(CleanEventCoding::decode(bad), std::nullopt) << bad.dump();
}

TEST(CleanEventCoding, MakeCleanEventTakesKindProjectAndMemory) {
    auto now = at("2025-01-31T09:05:00Z");
    ProcessItem item;
    item.pid = 42;
    item.command = "/usr/local/bin/node server.js";
    item.kind = ProcessKind::playwrightTest;
    item.rssKB = 512;
    // The map is keyed by pid, so 42 must match item.pid for the label to be found; the first
    // field is the one that ends up in the event.
    CwdMap cwds{{42, ProcessCwd{"web/api", "~/web/api", "~/web"}}};
    EXPECT_EQ(makeCleanEvent(item, cwds, now), (CleanEvent{"playwrightTest", "web/api", 512, now}));
    // Without a working directory: the display path.
    EXPECT_EQ(makeCleanEvent(item, {}, now).projectLabel, "bin/node");

    // A custom process is logged under its own label. Until one is set, the general name "Custom
    // rules" stands in.
    item.kind = ProcessKind::custom;
    EXPECT_EQ(makeCleanEvent(item, cwds, now).kind, "Custom rules");
    item.customLabel = "API server";
    EXPECT_EQ(makeCleanEvent(item, cwds, now).kind, "API server");
}

// ---- statistics and capping ----

TEST(CleanLogStats, WindowCountsAndTopKinds) {
    auto now = at("2025-01-31T12:00:00Z");
    EXPECT_EQ(CleanLog::stats({}, now, CleanLog::sevenDays), CleanLog::Stats{});

    // The window runs from 2025-01-24T12:00:00Z to now, both ends included. Seven events fall
    // inside, with 10+20+30+40+50+60+70 = 280 KB. The two sized 1000 lie one second outside either
    // end, so counting one by mistake would show in the sum at once.
    std::vector<CleanEvent> events{
        event("vite", "2025-01-31T11:00:00Z", 10),   event("node", "2025-01-30T11:00:00Z", 20),
        event("jest", "2025-01-29T11:00:00Z", 30),   event("node", "2025-01-28T11:00:00Z", 40),
        event("vite", "2025-01-27T11:00:00Z", 50),   event("jest", "2025-01-26T11:00:00Z", 60),
        event("node", "2025-01-24T12:00:00Z", 70),    // exactly at the cutoff: counts
        event("node", "2025-01-24T11:59:59Z", 1000),  // just before it
        event("node", "2025-01-31T12:00:01Z", 1000),  // after now
    };
    // Kinds are sorted by count, highest first. jest and vite tie at 2 and go by name, although
    // vite has the most recent event.
    CleanLog::Stats expected{7, 280, {{"node", 3}, {"jest", 2}, {"vite", 2}}};
    EXPECT_EQ(CleanLog::stats(events, now, CleanLog::sevenDays), expected);

    std::vector<CleanEvent> edge{event("a", "2025-01-31T12:00:00Z"),
                                 event("b", "2025-01-31T11:59:59Z")};
    // A window of zero seconds still holds an event stamped exactly now, and a negative one holds
    // nothing. 1e300 seconds is far beyond what a timestamp can represent, so the cutoff must not
    // be computed by a plain conversion that overflows.
    EXPECT_EQ(CleanLog::stats(edge, now, 0).count, 1);
    EXPECT_EQ(CleanLog::stats(edge, now, -1).count, 0);
    EXPECT_EQ(CleanLog::stats(edge, now, 1e300).count, 2);

    // Kinds are ordered by code point on ties: "Zed" before "api".
    std::vector<CleanEvent> ties{event("api", "2025-01-31T11:00:00Z"),
                                 event("Zed", "2025-01-31T11:00:00Z")};
    // Upper-case Z (0x5A) sorts before lower-case a (0x61); a sort that ignored case would give
    // the reverse.
    EXPECT_EQ(CleanLog::stats(ties, now, 3600).topKinds,
              (std::vector<CleanLog::KindCount>{{"Zed", 1}, {"api", 1}}));
}

TEST(CleanLogStats, HugeHandEditedSizesSaturate) {
    auto now = at("2025-01-31T12:00:00Z");
    // Two sizes of INT64_MAX would overflow a signed sum, which is undefined behaviour in C++. The
    // total has to stop at the maximum.
    std::vector<CleanEvent> events{event("a", "2025-01-31T11:00:00Z", INT64_MAX),
                                   event("a", "2025-01-31T11:00:01Z", INT64_MAX)};
    EXPECT_EQ(CleanLog::stats(events, now, 3600).ramReclaimedKB, INT64_MAX);
}

TEST(CleanLogCapped, KeepsTheNewestOldestFirstAndIsStable) {
    // The input is deliberately out of order: capping also sorts by time, so a cap larger than the
    // list still returns it rearranged, oldest first.
    std::vector<CleanEvent> events{event("ten", "2025-01-31T10:00:00Z"),
                                   event("eight", "2025-01-31T08:00:00Z"),
                                   event("nine", "2025-01-31T09:00:00Z")};
    // A cap of zero or less keeps nothing; a negative number must not turn into a huge unsigned
    // size.
    EXPECT_TRUE(CleanLog::capped(events, 0).empty());
    EXPECT_TRUE(CleanLog::capped(events, -5).empty());
    auto whole = CleanLog::capped(events, 10);
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole[0].kind, "eight");
    auto two = CleanLog::capped(events, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].kind, "nine");
    EXPECT_EQ(two[1].kind, "ten");

    std::vector<CleanEvent> same{event("first", "2025-01-31T10:00:00Z"),
                                 event("second", "2025-01-31T10:00:00Z"),
                                 event("third", "2025-01-31T10:00:00Z")};
    // With equal timestamps the position in the list decides: later entries count as newer, so
    // "first" is dropped and the other two keep their order.
    auto kept = CleanLog::capped(same, 2);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].kind, "second");
    EXPECT_EQ(kept[1].kind, "third");
}

// ---- the file ----

TEST_F(CleanLogFileTest, SavedFileIsPrettySortedAndWholeSeconds) {
    auto e = event("vite", "2025-01-31T09:05:00Z", 2048, "web/api");
    CleanLogFile::save({e}, file_);
    // Compares the whole text, so indentation, key order and the final newline are all part of the
    // format. A change to any of them fails here even if the file still loads.
    EXPECT_EQ(readAll(file_),
              "[\n"
              "  {\n"
              "    \"kind\": \"vite\",\n"
              "    \"projectLabel\": \"web/api\",\n"
              "    \"rssKB\": 2048,\n"
              "    \"timestamp\": \"2025-01-31T09:05:00Z\"\n"
              "  }\n"
              "]\n");
    EXPECT_EQ(CleanLogFile::load(file_, 1000), std::vector<CleanEvent>{e});

    // The file holds whole seconds, so the 250 ms are lost on saving. An event compared with its
    // stored copy must have a whole-second timestamp to be equal.
    auto fractional = e;
    fractional.timestamp += 250ms;
    CleanLogFile::save({fractional}, file_);
    auto loaded = CleanLogFile::load(file_, 1000);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_NE(loaded[0], fractional);
    EXPECT_EQ(loaded[0], e);

    // Saving an empty list writes an empty array and replaces the earlier contents; the file is
    // not removed.
    CleanLogFile::save({}, file_);
    EXPECT_EQ(readAll(file_), "[]\n");
}

TEST_F(CleanLogFileTest, LabelsThatAreNotUTF8StillSave) {
    // The byte E9 starts a three-byte UTF-8 sequence that never continues. Saving swaps it for the
    // replacement character, so one odd folder name does not stop the log from being written.
    auto e = event("vite", "2025-01-31T09:05:00Z", 1, "caf\xe9");
    CleanLogFile::save({e}, file_);
    auto loaded = CleanLogFile::load(file_, 1000);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].projectLabel, "caf\xef\xbf\xbd");  // U+FFFD
}

TEST_F(CleanLogFileTest, UndecodableFilesLoadAsEmpty) {
    EXPECT_TRUE(CleanLogFile::load(file_, 1000).empty());  // missing
    // Decoding is all or nothing. In the last sample the first record is good and the second lacks
    // rssKB, and still no event is returned.
    for (std::string_view bytes :
         {"not json", R"({"events": []})", "", "[1]",
          R"([{"kind":"vite","projectLabel":"web","rssKB":1,"timestamp":"2025-01-31T09:05:00Z"},
              {"kind":"vite","projectLabel":"web","timestamp":"2025-01-31T09:05:00Z"}])"}) {
        write(bytes);
        EXPECT_TRUE(CleanLogFile::load(file_, 1000).empty()) << bytes;
    }
    EXPECT_TRUE(CleanLogFile::load(dir_, 1000).empty());  // a folder
}

TEST_F(CleanLogFileTest, LoadAndAppendKeepTheNewestThousand) {
    std::vector<CleanEvent> many;
    auto base = at("2025-01-01T00:00:00Z");
    for (int i = 0; i < 1200; ++i)
        many.push_back(CleanEvent{"node", std::to_string(i), i, base + std::chrono::seconds(i)});
    // save writes all 1200 events; it is load that applies the cap. Of the labels 0 to 1199 the
    // newest thousand remain, so the first is 200.
    CleanLogFile::save(many, file_);
    auto loaded = CleanLogFile::load(file_, CleanLogFile::retentionCap);
    ASSERT_EQ(loaded.size(), 1000u);
    EXPECT_EQ(loaded.front().projectLabel, "200");
    EXPECT_EQ(loaded.back().projectLabel, "1199");

    // A day after the base time is later than the 1199 seconds of the last stored event, so this
    // one sorts to the end and pushes out the oldest.
    auto fresh = CleanEvent{"vite", "new", 1, base + std::chrono::hours(24)};
    auto now = CleanLogFile::append({fresh}, file_, CleanLogFile::retentionCap);
    ASSERT_EQ(now.size(), 1000u);
    EXPECT_EQ(now.back(), fresh);
    // Decodes the file directly, without load and its cap, to show that append trimmed what is on
    // disk and not just the list it returned.
    EXPECT_EQ(CleanLogFile::decode(readAll(file_))->size(), 1000u);
}

TEST_F(CleanLogFileTest, AppendingNothingToAMissingFileCreatesNothing) {
    // With nothing to add, append leaves the disk alone: not even the parent folder appears.
    EXPECT_TRUE(CleanLogFile::append({}, file_, 1000).empty());
    EXPECT_FALSE(fs::exists(file_.parent_path()));
}

TEST_F(CleanLogFileTest, AnUndecodableFileIsKeptOnceBeforeItIsReplaced) {
    write("[{\"kind\": \"vite\", hand-edited and broken");
    auto e1 = event("vite", "2025-01-31T09:05:00Z");
    EXPECT_EQ(CleanLogFile::append({e1}, file_, 1000), std::vector<CleanEvent>{e1});
    // The first append replaced the broken file with a valid one, so this second append finds
    // nothing to set aside. That is why exactly one copy is expected below.
    auto e2 = event("jest", "2025-01-31T09:06:00Z");
    EXPECT_EQ(CleanLogFile::append({e2}, file_, 1000), (std::vector<CleanEvent>{e1, e2}));

    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(file_.parent_path())) {
        if (entry.path().filename().string().starts_with("clean-log.json.unreadable-"))
            kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    // The copy holds the original bytes unchanged, so a hand edit that went wrong can still be
    // recovered.
    EXPECT_EQ(readAll(kept[0]), "[{\"kind\": \"vite\", hand-edited and broken");
}

// Two processes appending at once, one event per call: none may be lost.
TEST_F(CleanLogFileTest, ConcurrentWritersLoseNoEvents) {
    // Two writers make 300 events, well under the retention cap of 1000, so a missing event cannot
    // be put down to trimming.
    constexpr int perWriter = 150;
    auto base = at("2025-01-31T00:00:00Z");
    std::vector<pid_t> writers;
    for (const char* kind : {"a", "b"}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, which keeps it from returning into the test runner and
        // running TearDown, where it would delete the folder the other writer is still using.
        if (pid == 0) {
            for (int i = 0; i < perWriter; ++i)
                CleanLogFile::append(
                    {CleanEvent{kind, std::to_string(i), i, base + std::chrono::seconds(i)}}, file_,
                    CleanLogFile::retentionCap);
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto events = CleanLogFile::load(file_, CleanLogFile::retentionCap);
    // Kind and number together identify an event. Checking the list and the set against 300
    // catches both a lost event and one stored twice.
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& e : events) seen.insert({e.kind, e.projectLabel});
    EXPECT_EQ(events.size(), 2u * perWriter);
    EXPECT_EQ(seen.size(), 2u * perWriter);
}

}  // namespace
}  // namespace vorlent

namespace vorlent {
namespace {

// Gives events with distinct labels and rising whole-second timestamps, so they equal their stored
// copies and sort in order of i.
CleanEvent logged(int i) {
    return CleanEvent{"vite", "p" + std::to_string(i), i,
                      Timestamp{} + std::chrono::seconds(1'700'000'000 + i)};
}

class CleanLogAppendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vorlent-append-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        file_ = dir_ / "clean-log.json";
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    fs::path file_;
};

// What is there instead of a log: reported as a failure with the reason, left as it is, and
// never a hang.
TEST_F(CleanLogAppendTest, FailedAppendsSayWhy) {
    using Status = CleanLogFile::AppendResult::Status;
    // make puts the obstacle in place and reason is a part of the error text that must be
    // reported.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"directory", [](const fs::path& p) { fs::create_directories(p / "x"); },
         "a directory, not a file"},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "a FIFO, not a file"},
        {"dev zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "it is a link, which is not followed"},
        {"lock is a link",
         [](const fs::path& p) {
             fs::path lock = p;
             lock += ".lock";
             fs::create_symlink(p.parent_path() / "elsewhere", lock);
         },
         "cannot open the lock file"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty folder, so no lock file or obstacle is carried over from
        // the one before.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        c.make(file_);
        auto result = CleanLogFile::appendReporting({logged(1)}, file_, 1000);
        EXPECT_EQ(result.status, Status::failed) << c.name;
        EXPECT_NE(result.error.find(c.reason), std::string::npos) << c.name << ": " << result.error;
        // Even a failed append hands back the events it was given, so the caller can still show
        // them.
        EXPECT_EQ(result.value, std::vector<CleanEvent>{logged(1)}) << c.name;
        // The link points to a name that does not exist. Opening it with O_CREAT and following it
        // would create "elsewhere", so its absence shows that it was not followed.
        EXPECT_FALSE(fs::exists(dir_ / "elsewhere")) << "the lock link was followed";
    }
}

TEST_F(CleanLogAppendTest, UnwritableFolderIsReportedAsPlainUser) {
    // Giving up root cannot be undone within a process, so it happens in a child. The child
    // answers by exit code: 0 for success, 1 for a failed check, 3 for a skip.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root of any namespace writes where it likes: become nobody, or skip where we cannot.
        if (::geteuid() == 0) {
            // Order matters: the folder is handed over while still root, and the group is changed
            // before the user, because after setresuid the process no longer has the right to
            // change its group.
            if (!vorlent::testing::canActAsNobody() || ::chown(dir_.c_str(), 65534, 65534) != 0 ||
                ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(3);
        }
        fs::path folder = dir_ / "ro";
        fs::create_directories(folder);
        fs::path log = folder / "clean-log.json";
        // The first event is stored while the folder is still writable, so there is something to
        // compare with after the refused append.
        CleanLogFile::save({logged(1)}, log);
        // Without write permission on the folder no file can be created or renamed in it, but the
        // log can still be read, which the last check needs.
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        auto result = CleanLogFile::appendReporting({logged(2)}, log, 1000);
        bool reported = result.status == CleanLogFile::AppendResult::Status::failed &&
                        result.error.find("Permission denied") != std::string::npos;
        bool kept = CleanLogFile::load(log, 1000) == std::vector<CleanEvent>{logged(1)};
        ::_exit(reported && kept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot become nobody";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "an unwritable log was not reported, or was changed";
}

TEST_F(CleanLogAppendTest, TryOnceNeverWaitsForAHeldLock) {
    using Status = CleanLogFile::AppendResult::Status;
    fs::path lock = file_;
    lock += ".lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // flock belongs to the open file, not to the process. A second open of the same lock file
    // conflicts with this one even in the same process, so no child is needed.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto busy =
        CleanLogFile::appendReporting({logged(1)}, file_, 1000, CleanLogFile::LockWait::tryOnce);
    EXPECT_EQ(busy.status, Status::busy);
    EXPECT_FALSE(fs::exists(file_));
    ::close(fd);
    // Closing the descriptor dropped the lock, so the same call that was just turned away as busy
    // now writes.
    auto written =
        CleanLogFile::appendReporting({logged(1)}, file_, 1000, CleanLogFile::LockWait::tryOnce);
    EXPECT_EQ(written.status, Status::written);
    EXPECT_EQ(CleanLogFile::load(file_, 1000), std::vector<CleanEvent>{logged(1)});
}

TEST_F(CleanLogAppendTest, DeeplyNestedLogIsKeptAsideNotCrashed) {
    // A hundred thousand nested arrays can exhaust the stack of a parser that calls itself for
    // each level. The text is balanced, so the depth alone makes it unusual.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    std::ofstream(file_, std::ios::binary) << deep;
    EXPECT_TRUE(CleanLogFile::load(file_, 1000).empty());
    auto result = CleanLogFile::appendReporting({logged(1)}, file_, 1000);
    EXPECT_EQ(result.status, CleanLogFile::AppendResult::Status::written);
    std::size_t copies = 0;
    // The comparison yields 0 or 1, so the sum counts the files set aside.
    for (const auto& entry : fs::directory_iterator(dir_))
        copies += entry.path().filename().string().find(".unreadable-") != std::string::npos;
    EXPECT_EQ(copies, 1u);
}

}  // namespace
}  // namespace vorlent
