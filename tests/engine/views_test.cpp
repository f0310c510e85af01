// The popover's state-only logic: formatting, the Processes model, Containers and Cleaned texts.
#include <gtest/gtest.h>

#include <clocale>
#include <limits>

#include <nlohmann/json.hpp>

#include <unicode/locid.h>

#include "vorlent/Formatting.h"
#include "vorlent/engine/CleanedView.h"
#include "vorlent/engine/ContainersView.h"
#include "vorlent/engine/ProcessesModel.h"
#include "vorlent/engine/StraysReport.h"
#include "vorlent/engine/testing/Fakes.h"

namespace vorlent {
namespace {

using testing::FakeWorld;
using testing::makeItem;
using namespace std::chrono_literals;

TEST(Formatting, SizesAgesAndRelativeTimes) {
    // Below 1024 the number stays in KB, and from there it is cut to whole MB, not rounded: 1536 /
    // 1024 = 1.5 gives "1 MB", and 1048575 KB, just short of 1024 MB, gives "1023 MB".
    const std::pair<std::int64_t, const char*> ram[] = {
        {0, "0 KB"},    {-5, "-5 KB"},  {512, "512 KB"},  {1023, "1023 KB"},
        {1024, "1 MB"}, {1536, "1 MB"}, {10240, "10 MB"}, {1048575, "1023 MB"}};
    for (auto [kb, text] : ram) EXPECT_EQ(Formatting::ramString(kb), text) << kb;

    // Ages come from the process table: NaN and negatives read as 0, the rest clamps.
    const std::pair<double, const char*> ages[] = {
        {-3, "0s"},
        {std::numeric_limits<double>::quiet_NaN(), "0s"},
        {42, "42s"},
        {59.9, "59s"},
        {60, "1m"},
        {3599, "59m"},
        {3600, "1h"},
        {86399, "23h"},
        {86400, "1d"},
        {2 * 86400, "2d"},
        {std::numeric_limits<double>::infinity(), "106751991167300d"},
        {1e300, "106751991167300d"}};
    // Each unit is cut, not rounded: 3599 s is 59.98 minutes and reads "59m". Huge ages are
    // clamped to the largest 64-bit second count, and 9223372036854775807 / 86400 gives the
    // 106751991167300 days above.
    for (auto [s, text] : ages) EXPECT_EQ(Formatting::ageString(s), text) << s;

    // Unlike ramString, one decimal is kept when it says something: 1572864 / 1048576 = 1.5, while
    // an exact 2 loses its ".0". The LL suffix keeps 5 << 30 from overflowing an int.
    const std::pair<std::int64_t, const char*> bytes[] = {{0, "0 bytes"},    {1023, "1023 bytes"},
                                                          {1024, "1 KB"},    {1572864, "1.5 MB"},
                                                          {2097152, "2 MB"}, {5LL << 30, "5 GB"}};
    for (auto [b, text] : bytes) EXPECT_EQ(Formatting::byteCountString(b), text) << b;

    EXPECT_EQ(Formatting::cpuString(12.5), "12.5%");
    // The tray app runs in the user's locale; the decimal point stays ".".
    std::setlocale(LC_ALL, "de_DE.UTF-8");  // a comma locale, where installed
    EXPECT_EQ(Formatting::cpuString(12.5), "12.5%");
    EXPECT_EQ(Formatting::byteCountString(1572864), "1.5 MB");
    // The C locale belongs to the whole process, so it is put back for the tests that run after
    // this one.
    std::setlocale(LC_ALL, "C");

    UErrorCode status = U_ZERO_ERROR;
    // ICU keeps its own default locale, apart from setlocale, so it is saved here and restored at
    // the end of the test.
    auto saved = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    // A fixed moment instead of the clock keeps the expected texts stable.
    Timestamp now = Timestamp{} + 1'700'000'000s;
    EXPECT_EQ(Formatting::relativeTimeString(now - 5min, now), "5 min. ago");
    // Only the largest unit is shown: 3 h 5 min ago reads as 3 hours.
    EXPECT_EQ(Formatting::relativeTimeString(now - 3h - 5min, now), "3 hr. ago");
    EXPECT_EQ(Formatting::relativeTimeString(now - 2 * 24h, now), "2 days ago");
    icu::Locale::setDefault(icu::Locale("de_DE"), status);
    EXPECT_EQ(Formatting::relativeTimeString(now - 5min, now), "vor 5 Min.");
    icu::Locale::setDefault(saved, status);
}

// Shared set-up: a test fills the world, calls scan() and builds its model on the engine. The
// engine is declared after the world, so the fixture releases its hold on the engine before the
// world is destroyed.
struct ProcessesFixture : ::testing::Test {
    FakeWorld world;
    std::shared_ptr<ScanEngine> engine;

    void scan() {
        // The engine is made by the first scan, after the test has filled the world. Later scans
        // reuse it, so state carried from one scan to the next can be tested.
        if (!engine) engine = world.makeEngine();
        world.scanNow(*engine);
    }
};

TEST_F(ProcessesFixture, FilterMatchesCommandDescriptorAndPorts) {
    auto next = makeItem(1, ProcessKind::nextjs, RiskTier::high, 1, "node /x/Next dev");
    auto port = makeItem(2, ProcessKind::vite, RiskTier::high, 1, "vite");
    auto proj = makeItem(3, ProcessKind::jest, RiskTier::easy, 1, "jest");
    world.enumerated = {next, port, proj};
    // The port and the folder are keyed by PID and are not part of the items, so matching them
    // shows that the filter looks beyond the command.
    world.listening = {{2, {5173}}};
    world.cwds = {{3, ProcessCwd{"shop/Ü-api", "~/shop/Ü-api", "~/shop"}}};
    scan();
    ProcessesModel model(*engine);
    struct Case {
        std::string filter;
        std::vector<Pid> matches;
    };
    // Spaces and tabs around the text are trimmed, but a newline is not: "\n" matches no row,
    // whereas an empty filter matches all three. A port matches on part of its digits, and "ü-API"
    // finds "Ü-api" only if case is ignored beyond ASCII.
    const Case cases[] = {
        {"", {1, 2, 3}}, {"  next\t", {1}}, {"517", {2}}, {"5173 ", {2}},
        {"ü-API", {3}},  {"zzz", {}},       {"\n", {}},
    };
    for (const auto& c : cases) {
        model.filterText = c.filter;
        std::vector<Pid> got;
        for (const auto& item : engine->scanCycle().items())
            if (model.matchesFilter(item)) got.push_back(item.pid);
        EXPECT_EQ(got, c.matches) << "filter '" << c.filter << "'";
    }
    model.filterText = "zzz";
    EXPECT_TRUE(model.safeItems().empty() && model.reviewItems().empty());
    EXPECT_EQ(ProcessesView::noMatchText(model.filterText), "No processes match “zzz”.");
    // The field must stay while nothing matches, or the user could not clear the filter that hides
    // the rows.
    EXPECT_TRUE(model.showsSearchField());
}

TEST_F(ProcessesFixture, GroupsFollowKindOrderThenDescriptorThenPID) {
    auto c = makeItem(5, ProcessKind::custom);
    c.customLabel = "Jobs";
    // The rows are enumerated with custom first and vite last, so the group order checked below
    // cannot come from the input.
    world.enumerated = {c, makeItem(30, ProcessKind::node), makeItem(20, ProcessKind::vite),
                        makeItem(10, ProcessKind::vite), makeItem(40, ProcessKind::vite)};
    // "Web" and "web" differ only in case, which leaves the PID to decide between them.
    world.cwds = {{20, ProcessCwd{"Web", "~/Web", std::nullopt}},
                  {10, ProcessCwd{"web", "~/web", std::nullopt}},
                  {40, ProcessCwd{"api", "~/api", std::nullopt}}};
    scan();
    ProcessesModel model(*engine);
    auto groups = model.grouped(engine->scanCycle().items());
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].kind, ProcessKind::vite);
    EXPECT_EQ(groups[1].kind, ProcessKind::node);
    EXPECT_EQ(groups[2].kind, ProcessKind::custom);
    std::vector<Pid> vite;
    for (const auto& i : groups[0].items) vite.push_back(i.pid);
    // "api" comes first, then the two webs by PID, 10 before 20. Comparing with case would put
    // "Web", PID 20, ahead of "web".
    EXPECT_EQ(vite, (std::vector<Pid>{40, 10, 20}));
    // A custom row is described by the label of its rule.
    EXPECT_EQ(model.rowDescriptor(c), "Jobs");
    EXPECT_EQ(model.rowDescriptor(engine->scanCycle().items()[1]),
              "node");  // display path fallback
}

TEST_F(ProcessesFixture, CollapseStateIsDecidedOnceThenLeftToTheUser) {
    world.enumerated = {makeItem(1, ProcessKind::vite, RiskTier::high, 61440),
                        makeItem(2, ProcessKind::vite, RiskTier::easy, 61440),
                        makeItem(3, ProcessKind::jest, RiskTier::moderate)};
    world.enumerated[0].cpuPercent = 1.25;
    world.enumerated[1].cpuPercent = 1.75;
    scan();
    ProcessesModel model(*engine);
    // The first call sets the starting state of the kinds now listed: vite, with two rows, starts
    // collapsed, and jest, with one, starts open.
    model.initCollapsedKinds();
    EXPECT_TRUE(model.isCollapsed(ProcessKind::vite));
    EXPECT_FALSE(model.isCollapsed(ProcessKind::jest));
    auto groups = model.grouped(engine->scanCycle().items());
    // The totals add up the rows: 1.25 + 1.75 = 3.0 percent, and 2 × 61440 KB = 122880 KB, which
    // is 120 MB.
    EXPECT_EQ(ProcessesView::groupTotals(groups[0]),
              std::make_pair(std::string("3.0%"), std::string("120 MB")));
    model.toggleCollapsed(ProcessKind::vite);
    // Jest now has two rows, as vite had at the start, which tempts the next call to collapse it.
    world.enumerated.push_back(makeItem(4, ProcessKind::jest, RiskTier::high));
    scan();
    // Calling this again after every scan must leave known kinds alone, or groups would open and
    // close under the user's hands.
    model.initCollapsedKinds();
    EXPECT_FALSE(model.isCollapsed(ProcessKind::vite)) << "expanded by hand stays expanded";
    EXPECT_FALSE(model.isCollapsed(ProcessKind::jest)) << "already seen";
}

TEST_F(ProcessesFixture, SectionsCountOnlyWhatCleanAllWouldKill) {
    world.enumerated = {makeItem(1, ProcessKind::jest, RiskTier::easy, 1024),
                        makeItem(2, ProcessKind::jest, RiskTier::easy, 2048),
                        makeItem(3, ProcessKind::jest, RiskTier::easy, 4096),
                        makeItem(4, ProcessKind::jest, RiskTier::moderate)};
    // PID 4 is left out on purpose, so its folder is unknown.
    world.cwds = {{1, ProcessCwd{"keep", "~/keep/x", "~/keep"}},
                  {2, ProcessCwd{"web", "~/web", "~/web"}},
                  {3, ProcessCwd{"api", "~/api", "~/api"}}};
    scan();
    engine->settings().setProtectedProjects({"~/keep"});
    world.settle();  // the changed list is checked on a pool
    ProcessesModel model(*engine);
    // The list still shows the protected row; only the sweepable list leaves it out.
    EXPECT_EQ(model.safeItems().size(), 3u);
    EXPECT_EQ(model.sweepableSafeItems().size(), 2u);
    EXPECT_EQ(ProcessesView::safeHeader(model.sweepableSafeItems().size()), "Safe to clean (2)");
    // 2048 + 4096 = 6144 KB makes 6 MB. The 1024 KB of the protected PID 1 are not counted, since
    // a sweep would not free them.
    EXPECT_EQ(ProcessesView::reclaimableText(model.safeReclaimableKB()), "~6 MB reclaimable");
    // The sole-kill button needs exactly one sweepable row, and here there are two.
    EXPECT_FALSE(model.soleSafeKillEnabled());
    EXPECT_TRUE(model.showsLock(engine->scanCycle().items()[0]));
    EXPECT_FALSE(model.showsLock(engine->scanCycle().items()[3]))
        << "needs review: a dot, never the lock";
    EXPECT_FALSE(model.hasWorkingDirectory(engine->scanCycle().items()[3]));

    model.filterText = engine->scanCycle().items()[1].command;  // lists only PID 2
    // The filter narrows the sweepable list as well, so the count goes from 2 to 1 and the
    // sole-kill button becomes available.
    EXPECT_EQ(model.sweepableSafeItems().size(), 1u);
    EXPECT_TRUE(model.soleSafeKillEnabled());
}

TEST_F(ProcessesFixture, RowValuesFollowBucketProtectionAndFolder) {
    world.enumerated = {makeItem(1, ProcessKind::jest, RiskTier::easy),
                        makeItem(2, ProcessKind::jest, RiskTier::easy),
                        makeItem(3, ProcessKind::jest, RiskTier::easy),
                        makeItem(4, ProcessKind::jest, RiskTier::moderate)};
    // PID 3 gets no folder here, which produces the unknown-folder row below.
    world.cwds = {{1, ProcessCwd{"keep", "~/keep/x", "~/keep"}},
                  {2, ProcessCwd{"web", "~/web", "~/web"}},
                  {4, ProcessCwd{"keep", "~/keep", "~/keep"}}};
    scan();
    engine->settings().setProtectedProjects({"~/keep"});
    world.settle();  // the changed list is checked on a pool
    ProcessesModel model(*engine);
    // Expansion is keyed by PID, not by position: this is the row at index 1.
    model.toggleExpanded(2);
    const auto& items = engine->scanCycle().items();
    // The descriptor comes from the view's own function, so the table checks the remaining values
    // and leaves the descriptor's wording to other tests.
    auto descriptor = [&](std::size_t i) {
        return ProcessesView::rowDescriptor(items[i], engine->scanCycle().cwds());
    };
    const ProcessRow expected[] = {
        // safe under a protected project: the lock, and the button to lift it
        {descriptor(0), "~/keep/x", false, true, ProcessesView::protectedTooltip,
         "Un-protect this project", false},
        // safe elsewhere, expanded
        {descriptor(1), "~/web", true, false, "", "Protect: keep this project out of “Clean all”",
         true},
        // safe with no known folder while a project is protected: it may be inside, so it is
        // locked, with no project to un-protect; the command as tooltip
        {descriptor(2), items[2].command, false, true, ProcessesView::unknownFolderTooltip,
         std::nullopt, false},
        // needs review under the protected folder: never the lock, no button
        {descriptor(3), "~/keep", false, false, "", std::nullopt, false},
    };
    // The table follows the order of the enumerated items, index for index.
    for (std::size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(model.row(items[i]), expected[i]) << items[i].pid;
}

TEST_F(ProcessesFixture, DetailsBlockLines) {
    auto item = makeItem(4242, ProcessKind::vite, RiskTier::easy, 1, "vite --port 5173");
    item.tty = "??";
    item.ppid = 1;
    // 3725 s is past the default threshold of 1800 s, hence the tag "old", and it is cut to "1h"
    // in the facts line.
    item.elapsed = 3725;
    auto quiet = makeItem(7, ProcessKind::jest);
    quiet.tty = "pts/1";
    quiet.ppid = 300;
    quiet.elapsed = 10;
    world.enumerated = {item, quiet};
    // The ports are given out of order; the details sort them.
    world.listening = {{4242, {5173, 3000}}};
    world.owners = {{4242, "web-1"}};
    // The chain for PID 7 runs from its parent 300 to 200 and ends there, since PID 1 is not
    // named: "zsh ← login".
    world.table = {{300, ProcessNode{200, "zsh"}}, {200, ProcessNode{1, "login"}}};
    OpenFileList files;
    for (int i = 0; i < 15; ++i) files.files.push_back({"/f" + std::to_string(i), false});
    // The total may exceed the number of files listed: 15 shown of 40 leaves "+25 more".
    files.total = 40;
    world.openFiles = {{4242, files}, {7, OpenFileList{}}};
    scan();
    // Open files are loaded on request for one PID, and the result is there only after settling,
    // so both must happen before the details are read.
    engine->scanCycle().loadOpenFiles(4242);
    engine->scanCycle().loadOpenFiles(7);
    world.settle();
    ProcessesModel model(*engine);

    auto d = model.details(item);
    EXPECT_EQ(d.tags, (std::vector<std::string>{"no tty", "orphan", "old"}));
    EXPECT_EQ(d.factsLine, "tty ??  ·  ppid 1  ·  age 1h");
    EXPECT_EQ(d.command, "vite --port 5173");
    EXPECT_EQ(d.portsLine, ":3000, :5173 listening");
    // The parent is PID 1, so there is no ancestor worth naming and the line is absent.
    EXPECT_FALSE(d.childOfLine);
    EXPECT_EQ(d.containerLine, "owned by container web-1");
    EXPECT_EQ(d.openFiles.size(), 15u);
    EXPECT_EQ(d.openFilesMore, "+25 more");

    auto q = model.details(quiet);
    EXPECT_TRUE(q.tags.empty());
    EXPECT_EQ(q.childOfLine, "child of zsh ← login");
    // Facts that do not apply are absent rather than empty, which lets the view leave out the
    // whole line.
    EXPECT_FALSE(q.portsLine || q.containerLine || q.openFilesMore || q.idleLine);
    EXPECT_TRUE(q.openFiles.empty());

    // Files that could not be read are said to be so, never shown as none open.
    OpenFileList unreadable;
    unreadable.error = "no such process";
    auto other = makeItem(8, ProcessKind::jest);
    world.openFiles[8] = unreadable;
    world.enumerated.push_back(other);
    scan();
    engine->scanCycle().loadOpenFiles(8);
    world.settle();
    auto u = model.details(other);
    EXPECT_EQ(u.openFilesNote, ProcessDetails::openFilesUnreadable);
    EXPECT_TRUE(u.openFiles.empty());
    // An empty list without an error is a successful read, so it must not be mixed up with the
    // failure above.
    EXPECT_FALSE(model.details(quiet).openFilesNote) << "a read that found nothing is no note";

    // A parent that is the user's service manager counts as an orphan too.
    auto managed = quiet;
    // The parent is still 300, not 1, so the tag can come only from this flag.
    managed.parentIsServiceManager = true;
    EXPECT_EQ(model.details(managed).tags, std::vector<std::string>{"orphan"});
}

TEST_F(ProcessesFixture, RowsOfSeveralProcessesShowEveryPortAndEveryMember) {
    auto vitest = makeItem(90, ProcessKind::vitest, RiskTier::easy, 1, "node (vitest)");
    // The members do not include the row's own PID, which is why the details count 3 processes for
    // two members.
    vitest.memberPIDs = {91, 92};
    vitest.listeningPorts = {51204};  // not registered: shown and filtered all the same
    auto single = makeItem(7, ProcessKind::jest);
    world.enumerated = {vitest, single};
    // PID 92 has no entry in the table, so the members line shows it as a bare number.
    world.table = {{90, ProcessNode{1, "node"}}, {91, ProcessNode{90, "node (vitest 1)"}}};
    scan();
    ProcessesModel model(*engine);
    auto d = model.details(vitest);
    // The world registers no listening port, so this one comes from the item itself.
    EXPECT_EQ(d.portsLine, ":51204 listening");
    EXPECT_EQ(d.membersLine, "holds 3 processes: 90 node, 91 node (vitest 1), 92");
    EXPECT_FALSE(model.details(single).membersLine);
    model.filterText = "5120";
    EXPECT_TRUE(model.matchesFilter(vitest));
    EXPECT_FALSE(model.matchesFilter(single));

    // Parsing the text back makes the checks independent of spacing and key order.
    auto report = nlohmann::json::parse(StraysReport::json(*engine));
    ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[0]["ports"], nlohmann::json::array({51204}));
    EXPECT_EQ(report[0]["members"], nlohmann::json::array({91, 92}));
    // A row without members has an empty array, so a reader of the report can loop over it without
    // a special case.
    EXPECT_EQ(report[1]["members"], nlohmann::json::array());
    // The rows `vorlent list --json` prints: the bucket as the table writes it, the parent, and
    // the folder (not known here).
    EXPECT_EQ(report[0]["bucket"], "safe");
    EXPECT_EQ(report[0]["ppid"], vitest.ppid);
    EXPECT_TRUE(report[0]["folder"].is_null());
    // Adding a key to the report row changes this count, so the test has to be updated along with
    // it.
    EXPECT_EQ(report[0].size(), 16u);
}

// While Docker does not answer, no row is known to be a container's: the details and the
// report say so, rather than show no container.
TEST_F(ProcessesFixture, DockerThatDidNotAnswerIsSaidInTheDetailsAndTheReport) {
    auto item = makeItem(4242, ProcessKind::docker, RiskTier::high, 1, "containerd-shim");
    world.enumerated = {item};
    // The owner is registered although Docker stays silent, to show that it is not reported in
    // that state.
    world.owners = {{4242, "web-1"}};
    world.dockerUnanswered = true;
    scan();
    ProcessesModel model(*engine);
    EXPECT_TRUE(engine->scanCycle().dockerUnanswered());
    // An empty map alone would look like "no containers", so the flag has to be read together with
    // it.
    EXPECT_TRUE(engine->scanCycle().containerOwners().empty());
    EXPECT_EQ(model.details(item).containerLine, ProcessDetails::dockerUnanswered);
    auto report = nlohmann::json::parse(StraysReport::json(*engine));
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0]["dockerUnanswered"], true);

    world.dockerUnanswered = false;
    // The state belongs to the latest scan: one answered scan clears the flag and brings the owner
    // back, with the same model still in use.
    scan();
    EXPECT_FALSE(engine->scanCycle().dockerUnanswered());
    EXPECT_EQ(model.details(item).containerLine, "owned by container web-1");
    EXPECT_EQ(nlohmann::json::parse(StraysReport::json(*engine))[0]["dockerUnanswered"], false);
}

TEST_F(ProcessesFixture, UnprotectingRemovesEntriesTypedInAnyForm) {
    auto item = makeItem(4242);
    world.enumerated = {item};
    world.cwds = {{4242, ProcessCwd{"web/src", "~/web/src", "~/web"}}};
    scan();
    // The first and third entries cover the item's folder in different spellings: an absolute path
    // with a trailing slash, and a deeper path with a doubled slash. "/home/dev" is the home
    // folder in this world.
    engine->settings().setProtectedProjects({"/home/dev/web/", "~/other", "~//web/src"});
    ProcessesModel model(*engine);
    // Read right after the assignment, without settling: the item already counts as protected.
    ASSERT_TRUE(engine->scanCycle().isProtected(item));
    // Each entry that covers the item must go; leaving one behind would keep the project locked
    // after the user unlocked it.
    EXPECT_EQ(model.toggledProtectedProjects(item), std::vector<std::string>{"~/other"});
}

TEST_F(ProcessesFixture, IdleDevServerNeedsSamplesAgeNoTTYAndADevFlag) {
    auto server = makeItem(5, ProcessKind::vite, RiskTier::easy, 1, "vite --watch");
    // Low CPU and an age of 4000 s, past the default threshold of 1800 s, meet two of the
    // conditions; the command supplies the flag.
    server.cpuPercent = 0.2;
    server.elapsed = 4000;
    world.enumerated = {server};
    engine = world.makeEngine();
    // Checked first, so that a change to the known flags shows up here and not as a puzzling
    // missing idle line.
    ASSERT_TRUE(ScanRules::hasDevModeFlag(server.command));
    // The idle line rests on samples gathered over several scans, so a single scan would not be
    // enough to test it.
    for (int i = 0; i < 3; ++i) world.scanNow(*engine);
    ProcessesModel model(*engine);
    EXPECT_EQ(model.details(server).idleLine, std::string(ProcessDetails::idleText));
    // The copies keep PID 5 and with it the gathered samples, so each one fails on the single
    // property that was changed.
    auto withTTY = server;
    withTTY.tty = "pts/0";
    EXPECT_FALSE(model.details(withTTY).idleLine);
    auto young = server;
    young.elapsed = 5;
    EXPECT_FALSE(model.details(young).idleLine);
}

TEST_F(ProcessesFixture, ToggleProtectedAndContextMenu) {
    auto item = makeItem(4242);
    auto loose = makeItem(9);
    world.enumerated = {item, loose};
    world.cwds = {{4242, ProcessCwd{"web/src", "~/web/src", "~/web"}},
                  {9, ProcessCwd{"tmp", "~/tmp", std::nullopt}}};
    scan();
    engine->settings().setProtectedProjects({"~/other"});
    world.settle();  // the changed list is checked on a pool
    ProcessesModel model(*engine);

    // The model only returns the new list; nothing changes until the caller assigns it to the
    // settings.
    auto on = model.toggledProtectedProjects(item);
    // The project root "~/web" is added at the end, not the working directory "~/web/src", so the
    // whole project is covered.
    EXPECT_EQ(on, (std::vector<std::string>{"~/other", "~/web"}));
    engine->settings().setProtectedProjects({"~/other", "~/web", "~/web/src/"});
    world.settle();
    EXPECT_TRUE(engine->scanCycle().isProtected(item));
    // Both "~/web" and "~/web/src/" cover the item, so both are removed by one toggle.
    EXPECT_EQ(model.toggledProtectedProjects(item), std::vector<std::string>{"~/other"});
    // Without a project root the working directory itself, "~/tmp", is what gets protected.
    EXPECT_EQ(model.toggledProtectedProjects(loose),
              (std::vector<std::string>{"~/other", "~/web", "~/web/src/", "~/tmp"}));
    EXPECT_FALSE(model.toggledProtectedProjects(makeItem(77))) << "no working directory";

    auto menu = model.contextMenu(item);
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[2].title, "Copy `kill 4242`");
    EXPECT_EQ(menu[2].text, "kill 4242");
    EXPECT_EQ(menu[3].action, ProcessesView::ContextMenuEntry::Action::reveal);
    // The reveal entry carries the full path, with "~" replaced by the home folder.
    EXPECT_EQ(menu[3].text, "/home/dev/web/src");
    // With no known folder there is nothing to reveal, so the fourth entry is left out.
    EXPECT_EQ(model.contextMenu(makeItem(77)).size(), 3u);
}

TEST_F(ProcessesFixture, RefreshButtonPerTab) {
    // The scan creates the engine that the model needs, and it has finished before the button is
    // tried.
    scan();
    ProcessesModel model(*engine);
    model.selectedTab = Tab::containers;
    model.refreshPressed(*engine);
    // On this tab the button only raises a counter, and no process scan starts.
    EXPECT_EQ(model.containerRefreshToken, 1);
    EXPECT_FALSE(engine->scanCycle().isScanning());
    model.selectedTab = Tab::cleaned;
    EXPECT_FALSE(ProcessesView::refreshEnabled(model.selectedTab));
    EXPECT_EQ(ProcessesView::refreshTooltip(model.selectedTab), "Nothing to refresh");
    model.selectedTab = Tab::processes;
    // The same call starts a scan once the Processes tab is selected; isScanning is read before
    // anything settles, while that scan is still in flight.
    model.refreshPressed(*engine);
    EXPECT_TRUE(engine->scanCycle().isScanning());
}

// Builds a container whose image and status are fixed; the name, the id made from it and the
// optional project are what tell the rows apart.
Container container(std::string name, std::optional<std::string> project) {
    return Container{"id-" + name, name, "img", "Up 2 minutes", "", std::move(project)};
}

TEST(ContainersView, GroupsInCodePointOrderThenUngrouped) {
    std::vector<Container> list{container("w1", "web"),      container("a", std::nullopt),
                                container("p1", "api"),      container("w2", "web"),
                                container("z", "Zeta"),      container("al", "alpha"),
                                container("b", std::nullopt)};
    auto groups = ContainersView::composeGroups(list);
    std::vector<std::string> names;
    for (const auto& g : groups) names.push_back(ContainersView::groupHeader(g));
    // Code point order puts capitals first: "Z" is 0x5A and "a" is 0x61, so "Zeta" precedes
    // "alpha". The two containers without a project appear in no group.
    EXPECT_EQ(names, (std::vector<std::string>{"Zeta (1)", "alpha (1)", "api (1)", "web (2)"}));
    // Inside a group the order of the input is kept, so "w2" follows "w1".
    EXPECT_EQ(groups[3].containers[1].name, "w2");
    auto loose = ContainersView::ungrouped(list);
    ASSERT_EQ(loose.size(), 2u);
    EXPECT_EQ(loose[0].name, "a");
    EXPECT_EQ(ContainersView::statsLine({"0.15%", "12.5MiB"}), "0.15% · 12.5MiB");

    using B = ContainersView::Body;
    // The flags are tried from left to right. A false first flag wins over the others, a true
    // second flag shows the list even while the third is on, and the third only tells loading from
    // empty.
    EXPECT_EQ(ContainersView::body(false, true, true), B::notInstalled);
    EXPECT_EQ(ContainersView::body(true, true, true), B::list);
    EXPECT_EQ(ContainersView::body(true, false, true), B::loading);
    EXPECT_EQ(ContainersView::body(true, false, false), B::empty);
    EXPECT_EQ(ContainersView::bodyText(B::notInstalled), "Docker isn’t installed.");
    EXPECT_EQ(ContainersView::bodyText(B::loading), "Loading…");
    EXPECT_EQ(ContainersView::bodyText(B::empty), "No running containers.");
}

TEST(CleanedView, StripChipsAndRecentRows) {
    Timestamp now = Timestamp{} + 1'700'000'000s;
    std::vector<CleanEvent> events;
    // Sixty events from 30 days ago, one second apart, so "p59" is the newest and "p0" the oldest.
    for (int i = 0; i < 60; ++i)
        events.push_back({"vite", "p" + std::to_string(i), 1024, now - 30 * 24h + i * 1s});
    auto stale = CleanedView::statsStrip(events, now);
    // Events this old fall outside the strip's period, so it reads as zero with no chips instead
    // of being missing.
    EXPECT_EQ(stale, (CleanedView::StatsStrip{"0 cleaned", "~0 KB reclaimed", {}}));
    auto recent = CleanedView::recentEvents(events);
    // The recent list is limited by number and not by age: the old events still appear, cut from
    // 60 to 50.
    ASSERT_EQ(recent.size(), 50u);
    EXPECT_EQ(recent.front().projectLabel, "p59");
    // Newest first, 50 rows run from "p59" down to "p10"; the ten oldest are left out.
    EXPECT_EQ(recent.back().projectLabel, "p10");

    std::vector<CleanEvent> week;
    const char* kinds[] = {"nextjs", "nextjs", "API server", "vite", "jest", "bun"};
    for (const char* k : kinds) week.push_back({k, "x", 1024, now - 1h});
    // A second vite event makes seven in all: two each of nextjs and vite, and one each of three
    // other kinds.
    week.push_back({"vite", "x", 1024, now - 1h});
    auto strip = CleanedView::statsStrip(week, now);
    EXPECT_EQ(strip.countText, "7 cleaned");
    // 7 × 1024 KB gives 7 MB.
    EXPECT_EQ(strip.reclaimedText, "~7 MB reclaimed");
    // Five different kinds occur, but the strip shows chips for three at most.
    ASSERT_EQ(strip.kindChips.size(), 3u);
    // The chip uses the display label of a built-in kind, not the stored name "nextjs", followed
    // by its count.
    EXPECT_EQ(strip.kindChips[0], std::string(ProcessKinds::label(ProcessKind::nextjs)) + " ×2");
    // A name that is no built-in kind, such as the label of a custom rule, is shown as it stands.
    EXPECT_EQ(CleanedView::kindName("API server"), "API server");
    EXPECT_EQ(CleanedView::recentRow(week[0], now).ram, "1 MB");
}

}  // namespace
}  // namespace vorlent
