// The enumeration over a real listing of this machine, with stand-in strays started for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "StrayProcess.h"
#include "vorlent/Kill.h"
#include "vorlent/ProcReader.h"
#include "vorlent/ProcessSource.h"
#include "vorlent/ScanRules.h"
#include "vorlent/Text.h"

namespace vorlent {
namespace {

using testing::StrayOptions;
using testing::StrayProcess;

const ProcessItem* find(const std::vector<ProcessItem>& items, Pid pid) {
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.pid == pid; });
    return it == items.end() ? nullptr : &*it;
}

class ScanLive : public ::testing::TestWithParam<ProcessSource::Kind> {};

StrayProcess startStray(std::vector<std::string> argv,
                        StrayOptions::Parent parent = StrayOptions::Parent::init) {
    StrayOptions options;
    options.argv = std::move(argv);
    options.parent = parent;
    return StrayProcess::start(options);
}

TEST_P(ScanLive, ListsStraysWithKindsOrphansAndServiceManagerParents) {
    auto pytest = startStray({"python", "-m", "pytest", "tests/"});
    auto adopted =
        startStray({"node", "/w/node_modules/.bin/vitest", "run"}, StrayOptions::Parent::subreaper);
    // Any user can start a process whose arguments are not UTF-8.
    auto odd = startStray({"node", "caf\xE9-\xFF.js"});
    ASSERT_TRUE(adopted.subreaper());

    // Threshold 0: every process is old, so quietness depends on terminal and parent only.
    const auto listing = makeProcessSource(GetParam())->readListing();
    ASSERT_FALSE(listing.failed()) << listing.error;
    const auto items = ScanRules::enumerate(listing.value, {.elapsedThreshold = 0});

    const ProcessItem* p = find(items, pytest.pid());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, ProcessKind::pytest);
    EXPECT_EQ(p->command, "python -m pytest tests/");
    EXPECT_FALSE(p->hasTTY()) << p->tty;
    // Re-parented to init, or to whatever subreaper runs this test; either way it must be
    // quiet exactly when it counts as an orphan.
    EXPECT_EQ(p->riskTier, p->isOrphan() ? RiskTier::easy : RiskTier::moderate);
    if (p->ppid == 1) {
        EXPECT_EQ(p->bucket(), Bucket::safe);
    }

    const ProcessItem* a = find(items, adopted.pid());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ppid, *adopted.subreaper());
    EXPECT_EQ(a->kind, ProcessKind::vitest);
    EXPECT_TRUE(a->parentIsServiceManager);
    EXPECT_TRUE(a->isOrphan());
    EXPECT_EQ(a->riskTier, RiskTier::easy);

    const ProcessItem* o = find(items, odd.pid());
    ASSERT_NE(o, nullptr) << "a process with non-UTF-8 arguments must not blank the listing";
    EXPECT_EQ(o->kind, ProcessKind::node);
    // ps prints such bytes as "?", the reader as U+FFFD; either way the text is valid UTF-8.
    EXPECT_TRUE(Text::isValidUtf8(o->command)) << o->command;
    EXPECT_EQ(o->command.rfind("node caf", 0), 0u) << o->command;
    EXPECT_TRUE(o->command.ends_with(".js")) << o->command;

    // The subreaper itself is no candidate: nothing detects "systemd --user".
    EXPECT_EQ(find(items, *adopted.subreaper()), nullptr);
}

TEST_P(ScanLive, RowsLearnEveryPortTheyListenOnAndTheirProgram) {
    StrayOptions served;
    served.argv = {"python", "-m", "pytest", "--served"};
    served.listenPort = 0;  // the kernel's pick: no registered port
    auto listener = StrayProcess::start(served);
    ASSERT_TRUE(listener.port());
    auto quiet = startStray({"python", "-m", "pytest", "tests/quiet"});

    const auto source = makeProcessSource(GetParam());
    auto context = source->scanContext({});
    const auto listing = source->readListing();
    ASSERT_FALSE(listing.failed()) << listing.error;
    const auto items = ScanRules::enumerate(listing.value, {.elapsedThreshold = 0}, context);
    const ProcessItem* l = find(items, listener.pid());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->listeningPorts, (std::set<std::int64_t>{*listener.port()}));
    // An unregistered port says nothing about the tier.
    EXPECT_EQ(l->riskTier, l->isOrphan() ? RiskTier::easy : RiskTier::moderate);
    const ProcessItem* q = find(items, quiet.pid());
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->listeningPorts.empty());
    // Either source pairs each row with its process's start time.
    EXPECT_EQ(q->startTime, ProcReader::startTime(quiet.pid()));
    EXPECT_TRUE(q->startTime.has_value());

    // Our own processes are ours to end, and their program is the helper's executable.
    auto facts = context.facts(quiet.pid(), q->startTime);
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->ownedByCaller);
    EXPECT_EQ(facts->program, "vorlent-stray-helper");
    // Another start time is another process: nothing is known of the listed one.
    EXPECT_FALSE(context.facts(quiet.pid(), ProcStartTime{1}));
}

INSTANTIATE_TEST_SUITE_P(Sources, ScanLive,
                         ::testing::Values(ProcessSource::Kind::builtIn,
                                           ProcessSource::Kind::external),
                         [](const auto& info) {
                             return info.param == ProcessSource::Kind::builtIn ? "builtIn"
                                                                               : "external";
                         });

}  // namespace
}  // namespace vorlent
