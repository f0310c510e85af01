// The scan shared by the CLI and the engine: the settings rule, the order of the steps, what
// a failed listing stops, and the protection check.
#include <gtest/gtest.h>

#include <limits>

#include "vorlent/ScanRun.h"

namespace vorlent {
namespace {

using Strings = std::vector<std::string>;

ProcessItem item(Pid pid) {
    ProcessItem out;
    out.pid = pid;
    out.ppid = 1;
    out.kind = ProcessKind::vite;
    out.command = "node vite";
    return out;
}

TEST(ScanRun, SettingsTakeOnlyFinitePositiveThresholdsAndParsableEntries) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (auto [stored, expected] : std::vector<std::pair<std::optional<double>, double>>{
             {std::nullopt, 1800}, {60, 60}, {0, 1800}, {-5, 1800}, {inf, 1800}, {nan, 1800}}) {
        EXPECT_EQ(ScanRun::settingsFrom(stored, {}, {}, {}, {}).elapsedThreshold, expected)
            << stored.value_or(-1);
    }
    auto settings = ScanRun::settingsFrom(
        std::nullopt, Strings{"redis", "vite @ ~/web"}, Strings{"vite", "no-such-kind"},
        Strings{" = no substring", "uvicorn = API"}, Strings{"~/shop"});
    EXPECT_EQ(settings.ignoredNames, (Strings{"redis", "vite @ ~/web"}));
    EXPECT_EQ(settings.disabledKinds, ScanRules::KindSet{ProcessKind::vite});
    EXPECT_EQ(settings.customRules, (std::vector<CustomRule>{{"uvicorn", "API"}}));
    EXPECT_EQ(settings.protectedProjects, Strings{"~/shop"});

    auto inputs = ScanRun::inputsFor(settings, "/home/dev", {7});
    EXPECT_EQ(inputs.plainIgnoreNames, Strings{"redis"});
    ASSERT_EQ(inputs.scopedIgnoreRules.size(), 1u);
    EXPECT_EQ(inputs.scopedIgnoreRules[0].pathPrefix, "~/web");
    EXPECT_EQ(inputs.dismissedPIDs, ScanRules::PidSet{7});
}

// A world of three candidates: 10 in ~/shop (protected), 11 in ~/web (ignored there), 12 in
// ~/db; with cwdsFailed, the working directories could not be read at all.
struct World {
    std::optional<std::string> listingFailure;
    bool cwdsFailed = false;
    std::vector<ScanRun::Inputs> enumerated;
    int cwdCalls = 0;

    ScanRun::Steps steps() {
        ScanRun::Steps s;
        s.containerOwners = [] { return ContainerOwnersAnswer{{{12, "db-1"}}}; };
        s.enumerate = [this](const ScanRun::Inputs& in) {
            enumerated.push_back(in);
            if (listingFailure) return ScanRun::Enumeration{{}, listingFailure};
            auto web = item(11);
            web.listeningPorts = {5173};
            return ScanRun::Enumeration{{item(10), web, item(12)}, std::nullopt};
        };
        s.processCwds = [this](const std::vector<Pid>& pids, const std::string&) {
            ++cwdCalls;
            EXPECT_EQ(pids, (std::vector<Pid>{10, 11, 12}));
            if (cwdsFailed) return CwdMap{};
            return CwdMap{{10, ProcessCwd{"shop", "~/shop/api", "~/shop"}},
                          {11, ProcessCwd{"web", "~/web", "~/web"}},
                          {12, ProcessCwd{"db", "~/db", std::nullopt}}};
        };
        return s;
    }
};

TEST(ScanRun, RunsTheStepsInOrderAndMarksProtection) {
    World world;
    auto settings =
        ScanRun::settingsFrom(std::nullopt, Strings{"vite @ ~/web"}, {}, {}, Strings{"~/shop"});
    auto result = ScanRun::run(world.steps(), ScanRun::inputsFor(settings, "/home/dev"),
                               settings.protectedProjects);
    EXPECT_EQ(result.failure, std::nullopt);
    ASSERT_EQ(world.enumerated.size(), 1u);
    EXPECT_EQ(world.enumerated[0].containerPIDs, ScanRules::PidSet{12});  // owners come first
    std::vector<Pid> pids;
    for (const auto& i : result.items) pids.push_back(i.pid);
    EXPECT_EQ(pids, (std::vector<Pid>{10, 12}));  // 11 is ignored in ~/web
    EXPECT_EQ(result.protectedPIDs, (std::unordered_set<Pid>{10}));
    EXPECT_EQ(result.listeningPorts, (ListeningMap{{11, {5173}}}));  // each row's own
    EXPECT_EQ(result.containerOwners, (ContainerOwners{{12, "db-1"}}));
}

TEST(ScanRun, UnknownFoldersFailClosedForProtectionAndScopedIgnores) {
    World world;
    world.cwdsFailed = true;
    // Each of them may be in ~/shop or in ~/web: every row is protected, and the rows whose
    // command a folder-scoped rule names are hidden rather than offered to Clean all.
    auto settings =
        ScanRun::settingsFrom(std::nullopt, Strings{"vite @ ~/web"}, {}, {}, Strings{"~/shop"});
    auto result = ScanRun::run(world.steps(), ScanRun::inputsFor(settings, "/home/dev"),
                               settings.protectedProjects);
    EXPECT_EQ(result.failure, std::nullopt);
    EXPECT_TRUE(result.items.empty()) << "every candidate runs vite";

    settings = ScanRun::settingsFrom(std::nullopt, {}, {}, {}, Strings{"~/shop"});
    result = ScanRun::run(world.steps(), ScanRun::inputsFor(settings, "/home/dev"),
                          settings.protectedProjects);
    EXPECT_EQ(result.items.size(), 3u);
    EXPECT_EQ(result.protectedPIDs, (std::unordered_set<Pid>{10, 11, 12}));

    // With no folder rules at all, nothing depends on the folders.
    result = ScanRun::run(world.steps(), ScanRun::inputsFor({}, "/home/dev"), {});
    EXPECT_EQ(result.items.size(), 3u);
    EXPECT_TRUE(result.protectedPIDs.empty());
}

TEST(ScanRun, AFailedListingStopsTheScanAndSaysWhy) {
    World world;
    world.listingFailure = "/proc lists no process";
    auto result = ScanRun::run(world.steps(), {}, Strings{"~/shop"});
    EXPECT_EQ(result.failure, world.listingFailure);
    EXPECT_EQ(world.cwdCalls, 0);
    EXPECT_TRUE(result.items.empty());
    EXPECT_TRUE(result.cwds.empty());
    EXPECT_TRUE(result.listeningPorts.empty());

    // No listing step at all is a failure too, not an empty machine.
    EXPECT_TRUE(ScanRun::run({}, {}, {}).failure.has_value());
}

TEST(ScanRun, ProtectionIsAFolderUnderAProjectOrAnUnknownOne) {
    const CwdMap cwds = {{1, ProcessCwd{"shop", "~/shop/api", "~/shop"}},
                         {2, ProcessCwd{"shopping", "~/shopping", std::nullopt}}};
    struct Case {
        Pid pid;
        Strings projects;
        bool isProtected;
    };
    const Case cases[] = {
        {1, {"~/shop"}, true},
        {1, {"/home/dev/shop/"}, true},
        {2, {"~/shop"}, false},  // a sibling that shares the prefix
        {3, {"~/shop"}, true},   // no working directory known: it may be inside
        {3, {}, false},
        {1, {}, false},
        {1, {"~/other", "~/shop/api"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScanRun::isProtected(c.pid, cwds, c.projects, "/home/dev"), c.isProtected)
            << c.pid << " " << (c.projects.empty() ? "" : c.projects.back());
    }
}

}  // namespace
}  // namespace vorlent
