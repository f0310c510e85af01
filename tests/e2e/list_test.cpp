// `vorlent list` and `vorlent help` against real stand-in strays, with the app's settings in
// temporary XDG folders.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "UniqueName.h"
#include "Users.h"
#include "vorlent/CLICommand.h"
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
        ASSERT_FALSE(
            vorlent::Paths::writeFileAtomically(config / "Vorlent" / "preferences.json", json)
                .failed());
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

        ASSERT_FALSE(
            vorlent::Paths::writeFileAtomically(box->data / "Vorlent" / "ports.json",
                                                R"({"tests": [)" + std::to_string(port) + "]}")
                .failed());
        // The listing counts whole seconds: let the strays turn one second old.
        std::vector<pid_t> pids;
        for (const auto& s : *strays)
            for (pid_t pid : s.pids()) pids.push_back(pid);
        ASSERT_TRUE(StrayProcess::waitUntilOld(pids)) << "the strays did not turn a second old";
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
    const std::string usage = vorlent::CLICommand::usage + "\n";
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
    // In a PID namespace this test may itself be PID 1, and then its child is an orphan.
    if (::getpid() != 1) {
        EXPECT_EQ(table.row(attached)[BUCKET], "review");
    }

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
    for (pid_t pid : {listener, web}) EXPECT_FALSE(safe.has(pid));
    if (::getpid() != 1) {
        EXPECT_FALSE(safe.has(attached));
    }
    for (const auto& [pid, row] : safe.rows) EXPECT_THAT(row[BUCKET], HasSubstr("safe")) << pid;
}

TEST_F(ListTest, UnusableThresholdFallsBackToDefault) {
    // The strays are seconds old: under the default half-hour threshold none is quiet.
    for (const char* prefs : {R"({"elapsedThreshold": 0})", R"({"elapsedThreshold": -5})", ""}) {
        Table table = list(prefs);
        EXPECT_EQ(table.row(shopTests)[BUCKET], "review") << prefs;
    }
    // A threshold of the wrong type makes the file unreadable: list says so and uses the
    // defaults.
    box->preferences(R"({"elapsedThreshold": "1"})");
    Outcome typed = box->vorlent({"list"});
    EXPECT_EQ(typed.status, 0) << typed.err;
    EXPECT_THAT(typed.err, HasSubstr("(elapsedThreshold must be a number); using the default"));
    EXPECT_EQ(parseTable(typed.out).row(shopTests)[BUCKET], "review");
    Table safe = list("{}", {"list", "--safe"});
    EXPECT_FALSE(safe.has(shopTests));
    // Nothing of ours is safe; the header is printed all the same.
    EXPECT_THAT(safe.header, HasSubstr("BUCKET"));
}

// MARK: real programs

// A program started by a test in its own session, with every process below it ended (by PID,
// SIGKILL) when the test is done. list-only: nothing here ends a process it did not start.
class Started {
  public:
    Started(const std::vector<std::string>& argv, const fs::path& cwd,
            const std::vector<std::string>& env = {}) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Started() {
        if (pid_ <= 0) return;
        // Each descendant through a pidfd opened while its start time is still the one seen,
        // so a PID that was handed on meanwhile is never signalled.
        std::vector<std::pair<pid_t, std::string>> found;
        for (pid_t p : vorlent::testing::descendantsOf(pid_)) found.emplace_back(p, startTicks(p));
        for (const auto& [p, started] : found) {
            int fd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
            if (fd < 0) continue;
            if (!started.empty() && startTicks(p) == started)
                ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
            ::close(fd);
        }
        ::kill(pid_, SIGKILL);  // our own child, not reaped yet: its PID is still ours
        ::waitpid(pid_, nullptr, 0);
    }
    // Field 22 of /proc/PID/stat; empty when the process is gone.
    static std::string startTicks(pid_t pid) {
        std::string text = vorlent::testing::readProcFile("/proc/" + std::to_string(pid) + "/stat");
        auto close = text.rfind(')');
        if (close == std::string::npos) return {};
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 22 && rest >> field; ++i) {
        }
        return field;
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    pid_t pid() const { return pid_; }
    // Waits for a program that exits by itself (a client that hands its work to a server).
    void wait() {
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

std::string commandLine(pid_t pid) {
    std::string text = vorlent::testing::readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text)
        if (c == '\0') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The first process below root whose command line contains needle.
std::optional<pid_t> findBelow(pid_t root, const std::string& needle) {
    for (pid_t p : vorlent::testing::descendantsOf(root))
        if (commandLine(p).find(needle) != std::string::npos) return p;
    return std::nullopt;
}

std::optional<pid_t> findBelowStartingWith(pid_t root, const std::string& prefix) {
    for (pid_t p : vorlent::testing::descendantsOf(root))
        if (commandLine(p).rfind(prefix, 0) == 0) return p;
    return std::nullopt;
}

std::optional<pid_t> findAnywhere(const std::string& prefix) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::atoi(name.c_str());
        if (commandLine(pid).rfind(prefix, 0) == 0) return pid;
    }
    return std::nullopt;
}

// Polls until ready() holds; these programs take a few seconds to start on a busy machine.
template <typename F>
bool waitFor(F ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return ready();
}

// A port that nothing listens on right now, from the kernel.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool installed(const char* program) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
        if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Where scripts/install-node-tools.sh put vite and vitest.
std::optional<fs::path> nodeTools() {
    std::vector<fs::path> places;
    if (const char* set = std::getenv("VORLENT_NODE_TOOLS"); set && *set) places.emplace_back(set);
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache)
        places.push_back(fs::path(cache) / "vorlent-test-node");
    if (const char* home = std::getenv("HOME"); home && *home)
        places.push_back(fs::path(home) / ".cache" / "vorlent-test-node");
    for (const auto& p : places)
        if (::access((p / "node_modules" / ".bin" / "vitest").c_str(), X_OK) == 0 &&
            ::access((p / "node_modules" / ".bin" / "vite").c_str(), X_OK) == 0)
            return p;
    return std::nullopt;
}

bool inCI() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

// Why the node tools are missing, when scripts/test.sh could not install them.
std::string nodeToolsMissing(const std::string& tool) {
    std::string what = tool + " (scripts/install-node-tools.sh)";
    if (const char* why = std::getenv("VORLENT_NODE_TOOLS_MISSING"); why && *why)
        what += std::string(" [") + why + "]";
    return what;
}

#define REQUIRE_TOOL(present, what)                                \
    do {                                                           \
        if (!(present)) {                                          \
            if (inCI()) FAIL() << what << " is missing (CI=true)"; \
            GTEST_SKIP() << what << " is missing; "                \
                         << "install it to run this test";         \
        }                                                          \
    } while (0)

class RealTrees : public ::testing::Test {
  protected:
    Sandbox box;
    // The scratch files of the tools the tests start (vite's and vitest's folders, tmux's
    // sockets) go with the sandbox.
    void SetUp() override {
        fs::create_directory(box.root / "tmp");
        for (const char* name : {"TMPDIR", "TMUX_TMPDIR"}) {
            if (const char* old = std::getenv(name)) saved_.emplace(name, old);
            ::setenv(name, (box.root / "tmp").c_str(), 1);
        }
    }
    void TearDown() override {
        for (const char* name : {"TMPDIR", "TMUX_TMPDIR"}) {
            if (auto it = saved_.find(name); it != saved_.end()) {
                ::setenv(name, it->second.c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    // A node project in the sandbox with the installed tools as its node_modules.
    fs::path project(const fs::path& tools, const std::string& scripts) {
        fs::path dir = box.home / "app";
        fs::create_directories(dir);
        fs::create_symlink(tools / "node_modules", dir / "node_modules");
        std::ofstream(dir / "package.json")
            << R"({"name": "app", "private": true, "type": "module", "scripts": {)" << scripts
            << "}}\n";
        // A test that stays in its worker long enough to be listed.
        std::ofstream(dir / "slow.test.js")
            << "import { test } from 'vitest'\n"
               "test('waits', async () => { await new Promise(r => setTimeout(r, 120000)) }, "
               "180000)\n";
        return dir;
    }
    Table list() {
        Outcome run = box.vorlent({"list"});
        EXPECT_EQ(run.status, 0) << run.err;
        return parseTable(run.out);
    }
    // PIDs of the table rows among these processes.
    static std::vector<pid_t> rowsAmong(const Table& table, std::vector<pid_t> pids) {
        std::vector<pid_t> out;
        std::sort(pids.begin(), pids.end());
        for (pid_t p : pids)
            if (table.has(p)) out.push_back(p);
        return out;
    }
    // The rows among these processes, with their commands, for a failure message.
    static std::string describe(const Table& table, const std::vector<pid_t>& pids) {
        std::string text;
        for (pid_t p : rowsAmong(table, pids))
            text += std::to_string(p) + ": " + table.row(p)[COMMAND] + "\n";
        return text;
    }
    static std::vector<pid_t> treeOf(pid_t root) {
        auto all = vorlent::testing::descendantsOf(root);
        all.push_back(root);
        return all;
    }

  private:
    std::map<std::string, std::string> saved_;
};

TEST_F(RealTrees, TmuxServerIsNoStrayButWhatRunsInItIsReviewed) {
    REQUIRE_TOOL(installed("tmux"), "tmux");
    const std::string socket = vorlent::testing::uniqueName("vorlent-test-");
    const std::string helper = StrayProcess::helperPath();
    {
        Started start({"tmux", "-L", socket, "-f", "/dev/null", "new-session", "-d", "-s", "t",
                       helper, "--", "python3", "-m", "pytest", "tests"},
                      box.home);
        start.wait();
    }
    struct KillServer {
        std::string socket;
        ~KillServer() {
            Started stop({"tmux", "-L", socket, "kill-server"}, {});
            stop.wait();
        }
    } killServer{socket};
    std::optional<pid_t> server, inner;
    ASSERT_TRUE(waitFor([&] {
        server = findAnywhere("tmux -L " + socket);
        // The runner itself, not the helper whose command line names it until it execs.
        inner = server ? findBelowStartingWith(*server, "python3 -m pytest tests") : std::nullopt;
        return inner.has_value();
    })) << "tmux did not start its session";
    ASSERT_NE(commandLine(*server).find("pytest"), std::string::npos);

    Table table = list();
    EXPECT_FALSE(table.has(*server)) << "the tmux server was listed";
    ASSERT_TRUE(table.has(*inner)) << "the pytest inside the session was not listed";
    EXPECT_EQ(table.row(*inner)[BUCKET], "review");  // it has a terminal
}

TEST_F(RealTrees, ScreenAndScriptSessionsAreNoStrays) {
    REQUIRE_TOOL(installed("screen"), "screen");
    REQUIRE_TOOL(installed("script"), "script");
    // Run as root, screen gives its terminal to the tty group and gives up when it cannot; in a
    // user namespace made by a plain user (root there, one user and one group mapped) that
    // group does not exist, and screen exits at once ("chown tty: Invalid argument").
    if (const group* tty = ::getgrnam("tty");
        ::geteuid() == 0 && tty && !vorlent::testing::idMapped("/proc/self/gid_map", tty->gr_gid))
        GTEST_SKIP() << "screen cannot run as root of a user namespace that does not map the "
                        "tty group (it must give its terminal to that group)";
    const std::string name = vorlent::testing::uniqueName("vorlent-test-");
    const std::string helper = StrayProcess::helperPath();
    // Its sockets in a folder of the test's own, which goes with the sandbox: screen wants the
    // folder to be its user's and closed to others.
    const fs::path screenDir = box.root / "screen";
    fs::create_directory(screenDir);
    fs::permissions(screenDir, fs::perms::owner_all);
    Started screen(
        {"screen", "-D", "-m", "-S", name, helper, "--", "python3", "-m", "pytest", "tests/screen"},
        box.home, {"SCREENDIR=" + screenDir.string()});
    // SHELL=/bin/sh makes script run its command through dash, which does not exec, so a
    // shell sits between script and the command whatever the caller's login shell is.
    Started script(
        {"/usr/bin/env", "SHELL=/bin/sh", "script", "-qfc", helper + " -- npx vitest", "/dev/null"},
        box.home);
    std::optional<pid_t> inScreen, inScript;
    ASSERT_TRUE(waitFor([&] {
        inScreen = findBelow(screen.pid(), "pytest tests/screen");
        inScript = findBelowStartingWith(script.pid(), "npx vitest");
        return inScreen && inScript;
    })) << "the sessions did not start";

    Table table = list();
    EXPECT_FALSE(table.has(screen.pid())) << commandLine(screen.pid());
    EXPECT_FALSE(table.has(script.pid())) << commandLine(script.pid());
    EXPECT_EQ(table.row(*inScreen)[BUCKET], "review");
    EXPECT_EQ(table.row(*inScript)[BUCKET], "review");
    // The shell between script and its command is no row either.
    for (pid_t p : vorlent::testing::descendantsOf(script.pid()))
        if (p != *inScript) {
            EXPECT_FALSE(table.has(p)) << commandLine(p);
        }
}

TEST_F(RealTrees, NpmRunDevWithViteIsOneRow) {
    auto tools = nodeTools();
    REQUIRE_TOOL(tools, nodeToolsMissing("vite"));
    fs::path app = project(
        *tools, R"("dev": "vite --host 127.0.0.1 --port )" + std::to_string(freePort()) + "\"");
    Started npm({"npm", "run", "dev"}, app);
    std::optional<pid_t> vite;
    ASSERT_TRUE(waitFor([&] {
        vite = findBelow(npm.pid(), "node_modules/.bin/vite");
        return vite.has_value();
    })) << "vite did not start";

    Table table = list();
    EXPECT_EQ(rowsAmong(table, treeOf(npm.pid())), std::vector<pid_t>{npm.pid()});
    EXPECT_EQ(table.row(npm.pid())[KIND], "Vite");
    EXPECT_THAT(table.row(npm.pid())[COMMAND], HasSubstr("node_modules/.bin/vite"));
}

TEST_F(RealTrees, VitestIsOneRowWithOrWithoutNpx) {
    auto tools = nodeTools();
    REQUIRE_TOOL(tools, nodeToolsMissing("vitest"));
    fs::path app = project(*tools, R"("test": "vitest run")");
    Started npx({"npx", "vitest", "run"}, app);
    Started direct({(app / "node_modules" / ".bin" / "vitest").string(), "run"}, app);
    ASSERT_TRUE(waitFor([&] {
        return findBelow(npx.pid(), "node (vitest 1)") &&
               findBelow(direct.pid(), "node (vitest 1)");
    })) << "vitest did not start its workers";

    Table table = list();
    EXPECT_EQ(rowsAmong(table, treeOf(npx.pid())), std::vector<pid_t>{npx.pid()})
        << describe(table, treeOf(npx.pid()));
    EXPECT_EQ(rowsAmong(table, treeOf(direct.pid())), std::vector<pid_t>{direct.pid()})
        << describe(table, treeOf(direct.pid()));
    EXPECT_EQ(table.row(npx.pid())[KIND], "vitest");
    EXPECT_EQ(table.row(direct.pid())[KIND], "vitest");
}

TEST_F(RealTrees, AChainThroughShellsFoldsItsFirstLinkOnly) {
    auto tools = nodeTools();
    REQUIRE_TOOL(tools, nodeToolsMissing("vite"));
    fs::path app =
        project(*tools, R"("outer": "npm run inner", "inner": "vite --host 127.0.0.1 --port )" +
                            std::to_string(freePort()) + "\"");
    Started npm({"npm", "run", "outer"}, app);
    std::optional<pid_t> inner, vite;
    ASSERT_TRUE(waitFor([&] {
        inner = findBelow(npm.pid(), "npm run inner");
        vite = findBelow(npm.pid(), "node_modules/.bin/vite");
        return inner && vite;
    })) << "the chain did not start";

    // npm run outer → sh -c → npm run inner → sh -c → node vite: the outer wrapper takes the
    // inner one; the server stays a row of its own.
    Table table = list();
    EXPECT_EQ(rowsAmong(table, treeOf(npm.pid())), (std::vector<pid_t>{npm.pid(), *vite}));
    EXPECT_THAT(table.row(npm.pid())[COMMAND], HasSubstr("npm run inner"));
    EXPECT_EQ(table.row(*vite)[KIND], "Vite");
}

TEST_F(RealTrees, OtherUsersProcessesAreNotListed) {
    if (!vorlent::testing::canActAsNobody()) GTEST_SKIP() << vorlent::testing::cannotActAsNobody;
    if (!installed("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    StrayOptions options;
    options.argv = {"python", "-m", "pytest", "tests/root-owned"};
    auto rootOwned = StrayProcess::start(options);
    // The program under test runs as nobody and must reach its folders.
    for (const auto& dir : {box.root, box.home})
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

    Outcome asNobody = vorlent::testing::runCli(
        {box.home, box.config, box.data, box.root}, {"list"},
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    if (asNobody.status == 127 || asNobody.err.find("setpriv") != std::string::npos)
        GTEST_SKIP() << "cannot run as nobody: " << asNobody.err;
    EXPECT_EQ(asNobody.status, 0) << asNobody.err;
    EXPECT_FALSE(parseTable(asNobody.out).has(rootOwned.pid())) << asNobody.out;
    // Root may signal anyone: to root it is an ordinary stray.
    EXPECT_TRUE(list().has(rootOwned.pid()));
}

// A file that exists but does not decode hides the protected projects: listing goes on with
// the defaults and says so; cleaning refuses before it scans or signals anything.
TEST_F(ListTest, UnreadablePreferencesWarnOnListAndStopClean) {
    for (const char* prefs :
         {"{not json", "{\"elapsedThreshold\": 1,}", "// c\n{}", "{\"a\": \"\xff\"}",
          "{\"protectedProjects\": \"/x/shop\"}", "{\"protectedProjects\": [\"/x/shop\", null]}"}) {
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
        if (std::string_view(prefs).starts_with("{\"protectedProjects\"")) {
            EXPECT_THAT(clean.err, HasSubstr("(protectedProjects must be a list of strings)"));
        }
        EXPECT_EQ(box->preferencesBytes(), prefs) << "the file is left as it was";
    }
}

}  // namespace

namespace {

// Running, as opposed to gone or a zombie that nobody reaped yet.
bool running(pid_t pid) {
    const std::string text =
        vorlent::testing::readProcFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

// One tool of each family the scan learned beyond the first twenty kinds: listed as one row
// under its own kind, and `vorlent kill` of that row ends every process of its tree.
TEST_F(RealTrees, NewFamiliesAreNamedAndEndedWhole) {
    auto tools = nodeTools();
    REQUIRE_TOOL(tools, "vite (scripts/install-node-tools.sh)");
    const fs::path bin = *tools / "node_modules" / ".bin";
    REQUIRE_TOOL(::access((bin / "nodemon").c_str(), X_OK) == 0,
                 "nodemon (scripts/install-node-tools.sh)");
    REQUIRE_TOOL(::access((bin / "pnpm").c_str(), X_OK) == 0,
                 "pnpm (scripts/install-node-tools.sh)");
    REQUIRE_TOOL(::access("/usr/lib/python3/dist-packages/django", F_OK) == 0, "python3-django");
    const std::string port = std::to_string(freePort());
    fs::path app = project(*tools, R"("dev": "vite --host 127.0.0.1 --strictPort --port )" +
                                       std::to_string(freePort()) + "\"");
    std::ofstream(app / "server.cjs")
        << "require('http').createServer((q, s) => s.end('ok')).listen(0, '127.0.0.1')\n";
    {
        Started django({"/usr/bin/python3", "-m", "django", "startproject", "site" + port, "."},
                       app);
        django.wait();
    }

    struct Case {
        const char* name;
        std::vector<std::string> argv;
        // A process of the tree that shows it has started everything it starts.
        std::string ready;
        const char* kind;
        std::size_t processes;
    };
    const Case cases[] = {
        {"Django runserver and its autoreloader",
         {"/usr/bin/python3", "manage.py", "runserver", "127.0.0.1:" + port},
         "manage.py runserver",
         "Django",
         2},
        {"nodemon and the server it watches",
         {(bin / "nodemon").string(), "server.cjs"},
         "server.cjs",
         "nodemon",
         2},
        {"pnpm run dev and its Vite",
         {(bin / "pnpm").string(), "run", "dev"},
         ".bin/vite",
         "Vite",
         3},
    };
    for (const auto& c : cases) {
        Started tool(c.argv, app);
        std::vector<pid_t> tree;
        ASSERT_TRUE(waitFor([&] {
            tree = treeOf(tool.pid());
            return tree.size() >= c.processes && findBelow(tool.pid(), c.ready).has_value();
        })) << c.name
            << " did not start";

        Table table = list();
        const auto rows = rowsAmong(table, tree);
        ASSERT_FALSE(rows.empty()) << c.name << " was not listed";
        EXPECT_EQ(rows.front(), tool.pid()) << c.name << "\n" << describe(table, tree);
        EXPECT_EQ(table.row(tool.pid())[KIND], c.kind) << c.name;

        Outcome kill = box.vorlent({"kill", std::to_string(tool.pid())});
        EXPECT_EQ(kill.status, 0) << c.name << ": " << kill.out << kill.err;
        EXPECT_TRUE(waitFor(
            [&] {
                return std::none_of(tree.begin(), tree.end(), [](pid_t p) { return running(p); });
            },
            std::chrono::seconds(10)))
            << c.name << " was not ended whole";
    }
}
