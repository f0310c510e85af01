// `vorlent list` and `vorlent help` against real stand-in strays, with the app's settings in
// temporary XDG folders.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "RunCli.h"
#include "StrayProcess.h"
#include "vorlent/CLICore.h"
#include "vorlent/Paths.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorlent::testing::StrayOptions;
using vorlent::testing::StrayProcess;

namespace {

using Outcome = vorlent::testing::CliOutcome;

// The folders the program under test sees as HOME, XDG_CONFIG_HOME and XDG_DATA_HOME.
struct Sandbox {
    fs::path root;
    fs::path home, config, data;

    Sandbox() {
        std::string pattern = (fs::temp_directory_path() / "vorlent-e2e-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        home = root / "home";
        config = root / "config";
        data = root / "data";
        fs::create_directories(home);
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void preferences(const std::string& json) const {
        ASSERT_TRUE(
            vorlent::Paths::writeFileAtomically(config / "Vorlent" / "preferences.json", json));
    }
    std::string preferencesBytes() const {
        return vorlent::Paths::readFile(config / "Vorlent" / "preferences.json").value_or("");
    }

    Outcome vorlent(const std::vector<std::string>& args) const {
        return vorlent::testing::runCli({home, config, data, root}, args);
    }
};

// Cells of a table row: columns are separated by two or more spaces.
std::vector<std::string> cells(const std::string& line) {
    static const std::regex separator(" {2,}");
    return {std::sregex_token_iterator(line.begin(), line.end(), separator, -1),
            std::sregex_token_iterator()};
}

// PID -> cells of each table row, and the header line.
struct Table {
    std::string header;
    std::map<pid_t, std::vector<std::string>> rows;
    bool has(pid_t pid) const { return rows.contains(pid); }
    const std::vector<std::string>& row(pid_t pid) const {
        static const std::vector<std::string> none(7);
        auto it = rows.find(pid);
        return it == rows.end() ? none : it->second;
    }
};

Table parseTable(const std::string& out) {
    Table table;
    std::istringstream in(out);
    std::getline(in, table.header);
    for (std::string line; std::getline(in, line);) {
        auto row = cells(line);
        if (row.empty()) continue;
        table.rows[std::atoi(row[0].c_str())] = row;
    }
    return table;
}

enum Column { PID, BUCKET, KIND, AGE, RAM, PROJECT, COMMAND };

constexpr const char* header = "PID  BUCKET  KIND  AGE  RAM  PROJECT  COMMAND";
constexpr const char* youngIsOld = R"("elapsedThreshold": 0.001)";

// Strays shared by every test: starting them and letting them age past one second (the
// listing's elapsed time has whole seconds) is the slow part.
class ListTest : public ::testing::Test {
  protected:
    static inline std::unique_ptr<Sandbox> box;
    static inline std::vector<StrayProcess>* strays = nullptr;
    static inline pid_t shopTests, scratch, listener, web, webChild, api, shopOld, attached;

    static StrayOptions stray(std::vector<std::string> argv, const fs::path& cwd,
                              StrayOptions::Parent parent = StrayOptions::Parent::init) {
        StrayOptions options;
        options.argv = std::move(argv);
        options.cwd = cwd.string();
        options.parent = parent;
        return options;
    }

    static pid_t start(StrayOptions options) {
        strays->push_back(StrayProcess::start(options));
        return strays->back().pid();
    }

    static void SetUpTestSuite() {
        box = std::make_unique<Sandbox>();
        strays = new std::vector<StrayProcess>();
        const fs::path& home = box->home;
        fs::create_directories(home / "shop" / ".git");
        fs::create_directories(home / "shop" / "tests");
        fs::create_directories(home / "scratch");
        fs::create_directories(home / "shop-old");
        fs::create_directories(home / "web" / ".git");
        using P = StrayOptions::Parent;
        shopTests = start(stray({"python", "-m", "pytest", "tests/"}, home / "shop" / "tests"));
        scratch = start(stray({"python", "-m", "pytest", "-k", "scratch_only"}, home / "scratch",
                              P::subreaper));
        StrayOptions served = stray({"python", "-m", "pytest", "--served"}, home);
        served.listenPort = 0;
        listener = start(served);
        int port = strays->back().port().value_or(-1);
        StrayOptions npm = stray({"npm", "run", "dev"}, home / "web");
        npm.childArgv = {"node", "/r/node_modules/.bin/vite"};
        web = start(npm);
        webChild = strays->back().child().value_or(-1);
        api = start(stray({"python3", "api_server.py", "--serve"}, home / "shop"));
        shopOld = start(stray({"python", "-m", "pytest", "old/"}, home / "shop-old"));
        attached = start(stray({"python", "-m", "pytest", "attached/"}, home, P::launcher));

        ASSERT_TRUE(vorlent::Paths::writeFileAtomically(
            box->data / "Vorlent" / "ports.json", R"({"tests": [)" + std::to_string(port) + "]}"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }

    static void TearDownTestSuite() {
        delete strays;
        strays = nullptr;
        box.reset();
    }

    Table list(const std::string& preferences, std::vector<std::string> args = {"list"}) {
        box->preferences(preferences);
        Outcome run = box->vorlent(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_FALSE(run.out.empty());
        EXPECT_EQ(run.out.back(), '\n');
        return parseTable(run.out);
    }
};

TEST_F(ListTest, HelpAndParseErrors) {
    const std::string usage = vorlent::CLICore::usage + "\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{}, 0, usage, ""},
        {{"help"}, 0, usage, ""},
        {{"-h", "list"}, 0, usage, ""},
        {{"list", "--safe", "--safe"}, 2, "", "vorlent: unexpected argument '--safe'\n" + usage},
        {{"LIST"}, 2, "", "vorlent: unknown command 'LIST'\n" + usage},
        {{"kill"}, 2, "", "vorlent: kill requires a <pid> argument\n" + usage},
        {{"kill", "0"}, 2, "", "vorlent: '0' is not a valid PID\n" + usage},
        {{"clean", "now"}, 2, "", "vorlent: unexpected argument 'now'\n" + usage},
    };
    for (const auto& c : cases) {
        Outcome run = box->vorlent(c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(run.status, c.status) << joined;
        EXPECT_EQ(run.out, c.out) << joined;
        EXPECT_EQ(run.err, c.err) << joined;
    }
}

TEST_F(ListTest, ShowsKindsBucketsProjectsAndFoldsWrappers) {
    Table table = list(std::string("{") + youngIsOld + "}");
    EXPECT_EQ(table.header.substr(0, 3), "PID");
    EXPECT_THAT(table.header, HasSubstr("COMMAND"));

    // Quiet test runners re-parented to init or to the service manager are safe.
    EXPECT_EQ(table.row(shopTests)[BUCKET], "safe");
    EXPECT_EQ(table.row(shopTests)[KIND], "pytest");
    EXPECT_EQ(table.row(shopTests)[PROJECT], "shop/tests");
    EXPECT_EQ(table.row(shopTests)[COMMAND], "python -m pytest tests/");  // printed whole
    EXPECT_EQ(table.row(scratch)[BUCKET], "safe");
    EXPECT_EQ(table.row(scratch)[PROJECT], "scratch");
    EXPECT_THAT(table.row(scratch)[AGE], ::testing::MatchesRegex("[0-9]+s"));
    EXPECT_THAT(table.row(scratch)[RAM], ::testing::MatchesRegex("[0-9]+ (KB|MB)"));
    // One serving a port from the user's ports file, or with a live parent, needs review.
    EXPECT_EQ(table.row(listener)[BUCKET], "review");
    EXPECT_EQ(table.row(attached)[BUCKET], "review");

    // "npm run dev" with its one child becomes one Vite row at the wrapper's PID.
    EXPECT_EQ(table.row(web)[KIND], "Vite");
    EXPECT_EQ(table.row(web)[BUCKET], "review");
    EXPECT_EQ(table.row(web)[PROJECT], "web");
    EXPECT_EQ(table.row(web)[COMMAND], "node /r/node_modules/.bin/vite");
    EXPECT_FALSE(table.has(webChild));

    EXPECT_FALSE(table.has(api));  // no kind and no custom rule
}

TEST_F(ListTest, AppliesIgnoreCustomAndProtectionRules) {
    Table table = list(std::string("{") + youngIsOld + R"(,
        "ignoredNames": ["SCRATCH_ONLY", "pytest @ ~/shop", "not a rule @ "],
        "customRules": ["api_server = API server", "broken rule"],
        "protectedProjects": ["~/web/"]})");
    EXPECT_FALSE(table.has(scratch));               // plain ignore, any case
    EXPECT_FALSE(table.has(shopTests));             // scoped ignore under ~/shop
    EXPECT_EQ(table.row(shopOld)[BUCKET], "safe");  // ~/shop-old is not under ~/shop
    EXPECT_EQ(table.row(api)[KIND], "API server");
    EXPECT_EQ(table.row(api)[BUCKET], "review");
    EXPECT_EQ(table.row(api)[PROJECT], "shop");
    EXPECT_EQ(table.row(web)[BUCKET], "review 🔒");
    EXPECT_EQ(table.row(listener)[BUCKET], "review");
}

TEST_F(ListTest, DisabledKindsAndSafeOnly) {
    Table table = list(std::string("{") + youngIsOld +
                       R"(, "disabledKinds": ["vite", "noSuchKind", "npm"]})");
    EXPECT_FALSE(table.has(web));
    EXPECT_FALSE(table.has(webChild));
    EXPECT_TRUE(table.has(shopTests));

    Table safe = list(std::string("{") + youngIsOld + "}", {"list", "--safe"});
    for (pid_t pid : {shopTests, scratch, shopOld}) EXPECT_EQ(safe.row(pid)[BUCKET], "safe");
    for (pid_t pid : {listener, attached, web}) EXPECT_FALSE(safe.has(pid));
    for (const auto& [pid, row] : safe.rows) EXPECT_THAT(row[BUCKET], HasSubstr("safe")) << pid;
}

TEST_F(ListTest, UnusableThresholdFallsBackToDefault) {
    // The strays are seconds old: under the default half-hour threshold none is quiet.
    for (const char* prefs : {R"({"elapsedThreshold": 0})", R"({"elapsedThreshold": -5})",
                              R"({"elapsedThreshold": "1"})", ""}) {
        Table table = list(prefs);
        EXPECT_EQ(table.row(shopTests)[BUCKET], "review") << prefs;
    }
    Table safe = list("{}", {"list", "--safe"});
    EXPECT_FALSE(safe.has(shopTests));
    // Nothing of ours is safe; the header is printed all the same.
    EXPECT_THAT(safe.header, HasSubstr("BUCKET"));
}

// A file that exists but does not decode hides the protected projects: listing goes on with
// the defaults and says so; cleaning refuses before it scans or signals anything.
TEST_F(ListTest, UnreadablePreferencesWarnOnListAndStopClean) {
    for (const char* prefs :
         {"{not json", "{\"elapsedThreshold\": 1,}", "// c\n{}", "{\"a\": \"\xff\"}"}) {
        box->preferences(prefs);
        Outcome run = box->vorlent({"list"});
        EXPECT_EQ(run.status, 0) << prefs;
        EXPECT_THAT(run.err, HasSubstr("vorlent: warning: the preferences at ")) << prefs;
        EXPECT_THAT(run.err, HasSubstr("using the default settings")) << prefs;
        EXPECT_EQ(parseTable(run.out).row(shopTests)[BUCKET], "review") << prefs;

        Outcome clean = box->vorlent({"clean"});
        EXPECT_EQ(clean.status, 1) << prefs;
        EXPECT_EQ(clean.out, "") << prefs;
        EXPECT_THAT(clean.err, HasSubstr("vorlent: not cleaning: the preferences at ")) << prefs;
        EXPECT_THAT(clean.err, HasSubstr("protected projects are unknown")) << prefs;
        EXPECT_EQ(box->preferencesBytes(), prefs) << "the file is left as it was";
    }
}

}  // namespace
