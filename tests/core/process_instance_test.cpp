#include "vorlent/ProcessInstance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "StrayProcess.h"
#include "vorlent/Kill.h"
#include "vorlent/ProcReader.h"
#include "vorlent/ProcessSource.h"
#include "vorlent/PsLsofSource.h"

namespace vorlent {
namespace {

using testing::StrayProcess;

// A PID the kernel handed on is another instance however close the start times are; an
// instance whose start time could not be read never stands for one whose start time is known.
TEST(ProcessInstance, EqualOnlyForOnePIDWithOneStartTime) {
    const ProcessInstance listed{42, ProcStartTime{12345}};
    struct Case {
        const char* name;
        ProcessInstance other;
        bool same;
    };
    const Case cases[] = {
        {"read again", {42, ProcStartTime{12345}}, true},
        {"PID reused one tick later", {42, ProcStartTime{12346}}, false},
        {"PID reused long before (another boot's numbering)", {42, ProcStartTime{1}}, false},
        {"another PID of the same moment", {43, ProcStartTime{12345}}, false},
        {"start time unknown", {42, std::nullopt}, false},
    };
    std::unordered_set<ProcessInstance> seen{listed};
    for (const auto& c : cases) {
        EXPECT_EQ(c.other == listed, c.same) << c.name;
        EXPECT_EQ(listed == c.other, c.same) << c.name;
        EXPECT_EQ(seen.count(c.other), c.same ? 1u : 0u) << c.name;
        if (c.same) {
            EXPECT_EQ(std::hash<ProcessInstance>{}(c.other), std::hash<ProcessInstance>{}(listed));
        }
    }
    // Two instances of one PID, both of unknown age, cannot be told apart.
    EXPECT_EQ((ProcessInstance{42, std::nullopt}), (ProcessInstance{42, std::nullopt}));
}

TEST(ProcessInstance, StartTicksReadAsSecondsSinceBoot) {
    EXPECT_DOUBLE_EQ(ProcStartTime{12345}.secondsSinceBoot(100), 123.45);
    EXPECT_DOUBLE_EQ(ProcStartTime{12345}.secondsSinceBoot(1000), 12.345);
    EXPECT_DOUBLE_EQ(ProcStartTime{12345}.secondsSinceBoot(0), 0.0);
}

// Every reader names one live process by the same instance: the listing of /proc, the ps
// listing (its start times are read from /proc after ps answers), the scan's identity check,
// the listing's snapshot the kill reuses, and the kill's own reading. A difference in unit or
// rounding between any two would either refuse a live process or pass a reused PID.
TEST(ProcessInstance, EveryReaderNamesALiveProcessAlike) {
    testing::StrayOptions options;
    options.argv = {"node", "instance-probe.js"};
    auto stray = StrayProcess::start(options);
    const Pid pid = stray.pid();

    const auto builtIn = makeProcessSource(ProcessSource::Kind::builtIn);
    const auto external = makeProcessSource(ProcessSource::Kind::external);
    auto inListing = [](const ListingRead& read, Pid wanted) -> std::optional<ProcessInstance> {
        for (const auto& record : read.value)
            if (record.pid == wanted) return ProcessInstance{record.pid, record.startTime};
        return std::nullopt;
    };
    struct Source {
        const char* name;
        std::function<std::optional<ProcessInstance>()> read;
    };
    const Source sources[] = {
        {"the /proc listing", [&] { return inListing(builtIn->readListing(), pid); }},
        {"the listing's snapshot",
         [&]() -> std::optional<ProcessInstance> {
             auto snapshot = builtIn->recentListing();
             if (!snapshot) return std::nullopt;
             return ProcessInstance{pid, snapshot->startTime(pid)};
         }},
        {"the ps listing", [&] { return inListing(external->readListing(), pid); }},
        {"the identity check",
         [&]() -> std::optional<ProcessInstance> {
             auto id = ProcReader::IdentityReader().read(pid);
             if (!id) return std::nullopt;
             return ProcessInstance{pid, id->startTime};
         }},
        {"the kill's reading",
         [&] {
             return ProcessInstance{pid, ProcReader::startTime(pid)};
         }},
    };
    const ProcessInstance expected{pid, ProcReader::startTime(pid)};
    ASSERT_TRUE(expected.startTime);
    const bool havePS = ::access(PsLsof::psPath, X_OK) == 0;
    for (const auto& source : sources) {
        if (!havePS && std::string_view(source.name) == "the ps listing") continue;
        const auto instance = source.read();
        ASSERT_TRUE(instance) << source.name << " does not list the process";
        EXPECT_EQ(*instance, expected) << source.name;
    }
}

}  // namespace
}  // namespace vorlent
