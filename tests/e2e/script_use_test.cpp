// `vorlent` as scripts and terminals use it: a table of invocations against their output and
// exit status, over real stand-in strays, with the table also printed into pseudo-terminals of
// 60 and 200 columns.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "RunCli.h"
#include "StrayProcess.h"
#include "vorlent/CLICommand.h"
#include "vorlent/Paths.h"
#include "vorlent/Text.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vorlent::testing::CliOutcome;
using vorlent::testing::StrayOptions;
using vorlent::testing::StrayProcess;

// A closing newline adds no empty last element: "a\nb\n" gives two lines, and empty text gives
// none. Callers can therefore count the result as header plus rows.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class ScriptUse : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vorlent-e2e-script-XXXXXX").string();
        // mkdtemp replaces the X's inside the buffer it is given, so the path must be a writable
        // string and not a temporary or a literal.
        root_ = ::mkdtemp(pattern.data());
        home_ = root_ / "home";
        for (const char* dir : {"proj", "日本語ブログ", "srv"}) fs::create_directories(home_ / dir);
    }
    void TearDown() override {
        // The process handles go before the tree, because the strays have their working
        // directories inside it. The error_code overload keeps a failed removal from throwing out
        // of TearDown.
        strays_.clear();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Quiet strays are old after a millisecond; plain Node is no kind here, so a node server
    // is a process that is not a candidate.
    void preferences() {
        ASSERT_FALSE(vorlent::Paths::writeFileAtomically(
                         root_ / "config" / "Vorlent" / "preferences.json",
                         R"({"elapsedThreshold": 0.001, "disabledKinds": ["node"]})")
                         .failed());
    }

    pid_t stray(std::vector<std::string> argv, const fs::path& cwd,
                std::optional<int> listenPort = std::nullopt) {
        StrayOptions options;
        options.argv = std::move(argv);
        options.cwd = cwd.string();
        options.listenPort = listenPort;
        strays_.push_back(StrayProcess::start(options));
        return strays_.back().pid();
    }
    // Gives -1 both for a PID that is not in strays_ and for a stray that holds no port.
    int portOf(pid_t pid) const {
        for (const auto& s : strays_)
            if (s.pid() == pid) return s.port().value_or(-1);
        return -1;
    }
    // The port a serving pytest holds is a registered dev port: it is listed for review.
    void registerPorts(const std::vector<int>& ports) {
        // The file has to be written after the strays start and before the command runs, as it
        // carries the port numbers they were given.
        nlohmann::json json = {{"tests", ports}};
        ASSERT_FALSE(vorlent::Paths::writeFileAtomically(root_ / "data" / "Vorlent" / "ports.json",
                                                         json.dump())
                         .failed());
    }
    // Call it after the last stray(), since it waits for the processes present in strays_ at that
    // moment, taking each stray's whole PID list and not just the main one. The threshold in the
    // preferences is far shorter than this wait, but the JSON test also expects an elapsed value
    // of at least 1.0.
    void letAge() const {
        std::vector<pid_t> pids;
        for (const auto& s : strays_)
            for (pid_t pid : s.pids()) pids.push_back(pid);
        ASSERT_TRUE(StrayProcess::waitUntilOld(pids)) << "the strays did not turn a second old";
    }

    // The prefix is a command line to put in front of the program, such as /usr/bin/env with
    // COLUMNS=60 to set a variable for a single run.
    CliOutcome vorlent(const std::vector<std::string>& args,
                       const std::vector<std::string>& prefix = {}) {
        return vorlent::testing::runCli({home_, root_ / "config", root_ / "data", root_}, args,
                                        prefix);
    }

    // The command with its standard output on a pseudo-terminal of `columns` columns (and the
    // extra environment), as a user's terminal shows it: line feeds without the carriage
    // returns the terminal adds.
    CliOutcome onTerminal(const std::vector<std::string>& args, unsigned short columns,
                          const std::vector<std::string>& extraEnv = {}) {
        CliOutcome run;
        int master = -1, slave = -1;
        winsize size{};
        size.ws_row = 50;
        size.ws_col = columns;
        if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return run;
        // The environment is built from nothing instead of inherited, so a COLUMNS set in the
        // shell that runs the tests cannot change the table's width. A case that wants one passes
        // it in extraEnv.
        std::vector<std::string> env = {
            "HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_DATA_HOME=" + (root_ / "data").string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        // envp holds pointers into the strings of env, and argv below does the same with
        // argvStore. Neither vector may grow or change between here and the spawn, or the pointers
        // would dangle.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argvStore = {VORLENT_CLI};
        argvStore.insert(argvStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argvStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        const auto errFile = root_ / "pty-stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output alone goes to the terminal. Errors go to a file, so they can be compared
        // apart from the table and do not take part in the measured lines.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, slave, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addclose(&actions, master);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(slave);
        // The parent's copy of the slave is closed by now, which the loop relies on: while the
        // parent held it, the master would not report the end after the child exits, and the last
        // poll would sit out its timeout.
        if (spawned == 0) {
            // Read while it writes, so that a long table never fills the terminal's buffer.
            char buffer[4096];
            for (;;) {
                pollfd fd{master, POLLIN, 0};
                // The 30 seconds apply to each wait for more output, not to the whole run, so a
                // slow but steady program is read to its end.
                if (::poll(&fd, 1, 30000) <= 0) break;
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n <= 0) break;  // EIO once the program has closed the terminal
                run.out.append(buffer, static_cast<size_t>(n));
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            // A death by signal is reported the way a shell does it: signal 9 becomes 137.
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        ::close(master);
        std::erase(run.out, '\r');
        // An unreadable or absent error file counts as empty error output.
        run.err = vorlent::Paths::readFile(errFile).value_or("");
        return run;
    }

    // home_ lies inside root_, beside config and data, so removing root_ clears everything a test
    // wrote.
    fs::path root_, home_;
    std::vector<StrayProcess> strays_;
};

// Two quiet pytest strays should land in the safe bucket and one that holds a registered port in
// review. All invocations run first and their outputs are kept, then the outputs are compared with
// each other and with the strays. Nothing in the table may end a process, so the same three serve
// every case.
TEST_F(ScriptUse, InvocationsAgainstOutputsAndExitStatus) {
    const pid_t quiet = stray({"python", "-m", "pytest", "tests/quiet"}, home_ / "proj");
    const pid_t wide = stray({"python", "-m", "pytest", "tests/wide"}, home_ / "日本語ブログ");
    const pid_t served = stray({"python", "-m", "pytest", "--served"}, home_ / "srv", 0);
    registerPorts({portOf(served)});
    preferences();
    letAge();

    const std::string usage = vorlent::CLICommand::usage + "\n";
    const std::string version = std::string("vorlent ") + VORLENT_TEST_PROJECT_VERSION + "\n";
    // An empty outStart matches any output, so those cases rest on the status and the exact error
    // text. The contents of the list and dry-run outputs are examined further down.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string outStart;  // stdout starts with this
        std::string err;       // stderr is exactly this
    } cases[] = {
        {{"--version"}, 0, version, ""},
        {{"list", "--help"}, 0, "usage: vorlent list [--safe]", ""},
        {{"clean", "--help"}, 0, "usage: vorlent clean [--dry-run", ""},
        {{"kill", "--help"}, 0, "usage: vorlent kill <pid | :port>...", ""},
        // Help wins over everything else on the line: nothing is scanned or signalled.
        {{"kill", std::to_string(quiet), "-h"}, 0, "usage: vorlent kill", ""},
        {{"kill", ":0"}, 2, "", "vorlent: ':0' is not a valid port\n" + usage},
        {{"kill", std::to_string(quiet), "x"}, 2, "", "vorlent: 'x' is not a valid PID\n" + usage},
        {{"list", "--json", "--full"}, 2, "", "vorlent: unexpected argument '--full'\n" + usage},
        {{"clean", "--json"}, 2, "", "vorlent: unexpected argument '--json'\n" + usage},
        {{"list", "--no-headers"}, 0, "", ""},
        {{"list"}, 0, "PID ", ""},
        {{"clean", "--dry-run"}, 0, "PID ", ""},
        {{"clean", "--dry-run", "--json"}, 0, "[", ""},
        {{"list", "--json"}, 0, "[", ""},
    };
    // Keyed by the arguments with a space after each one, the last included: "list --json ". A
    // lookup with any other spelling would quietly insert an empty outcome instead of failing.
    std::map<std::string, CliOutcome> runs;
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        CliOutcome run = vorlent(c.args);
        EXPECT_EQ(run.status, c.status) << joined << run.err;
        EXPECT_THAT(run.out, StartsWith(c.outStart)) << joined;
        EXPECT_EQ(run.err, c.err) << joined;
        runs[joined] = run;
    }
    // Covers the kill lines above as well: with "kill <quiet> x" the first target is valid, yet
    // the bad second one must stop the command before it signals anything.
    for (pid_t pid : {quiet, wide, served}) EXPECT_TRUE(StrayProcess::isAlive(pid)) << pid;

    // --no-headers: the rows alone, the same as the table's. The two runs scanned a moment
    // apart, so the ages may differ by a second: rows compare by their other fields.
    const auto withoutAge = [](const std::vector<std::string>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) {
            std::istringstream fields(row);
            std::string field, joined;
            // Field 3, counted from 0, is the age. Splitting at whitespace and joining with single
            // spaces also drops the padding, so a difference in column widths does not count as a
            // difference between rows.
            for (int i = 0; fields >> field; ++i)
                if (i != 3) joined += field + " ";
            out.push_back(joined);
        }
        return out;
    };
    // The first line of the table is its header, which the other run leaves out; it is skipped
    // before comparing.
    auto table = lines(runs["list "].out);
    EXPECT_EQ(withoutAge(lines(runs["list --no-headers "].out)),
              withoutAge(std::vector<std::string>(table.begin() + 1, table.end())));

    // The dry run lists the safe bucket, in list's table, and ends nothing.
    const std::string dry = runs["clean --dry-run "].out;
    // The space after the number keeps PID 123 from being found in 1234.
    EXPECT_THAT(dry, HasSubstr(std::to_string(quiet) + " "));
    EXPECT_THAT(dry, HasSubstr(std::to_string(wide) + " "));
    EXPECT_THAT(dry, ::testing::Not(HasSubstr(std::to_string(served) + " ")));

    // One JSON document, with the Strays() fields.
    const auto json = nlohmann::json::parse(runs["list --json "].out, nullptr, false);
    ASSERT_TRUE(json.is_array()) << runs["list --json "].out;
    // Indexed by PID, so the order of the array does not matter. The presence check must come
    // before the lookups below, because operator[] would add a null entry for a missing PID.
    std::map<pid_t, nlohmann::json> rows;
    for (const auto& row : json) rows[row.at("pid").get<pid_t>()] = row;
    ASSERT_TRUE(rows.contains(quiet) && rows.contains(wide) && rows.contains(served));
    for (const char* key :
         {"pid", "ppid", "kind", "label", "bucket", "tier", "protected", "command", "project",
          "folder", "elapsed", "rssKB", "cpu", "ports", "members", "dockerUnanswered"})
        EXPECT_TRUE(rows[quiet].contains(key)) << key;
    // The loop names sixteen keys, so this size rules out any further field. A new field in the
    // output has to be added to both.
    EXPECT_EQ(rows[quiet].size(), 16u);
    EXPECT_EQ(rows[quiet]["kind"], "pytest");
    EXPECT_EQ(rows[quiet]["bucket"], "safe");
    EXPECT_EQ(rows[quiet]["tier"], "easy");
    EXPECT_EQ(rows[quiet]["command"], "python -m pytest tests/quiet");
    EXPECT_EQ(rows[quiet]["project"], "proj");
    EXPECT_EQ(rows[quiet]["folder"], "~/proj");
    EXPECT_EQ(rows[quiet]["protected"], false);
    EXPECT_GE(rows[quiet]["elapsed"].get<double>(), 1.0);
    EXPECT_GT(rows[quiet]["rssKB"].get<long>(), 0);
    EXPECT_EQ(rows[wide]["project"], "日本語ブログ");
    EXPECT_EQ(rows[served]["bucket"], "review");
    EXPECT_EQ(rows[served]["ports"], nlohmann::json::array({portOf(served)}));
    const auto dryJson = nlohmann::json::parse(runs["clean --dry-run --json "].out, nullptr, false);
    ASSERT_TRUE(dryJson.is_array());
    std::set<pid_t> dryPids;
    for (const auto& row : dryJson) dryPids.insert(row.at("pid").get<pid_t>());
    EXPECT_TRUE(dryPids.contains(quiet) && dryPids.contains(wide) && !dryPids.contains(served));
}

TEST_F(ScriptUse, TheTableFitsTheTerminalAndLinesUpWideText) {
    // With "python -m pytest " in front, the command is 94 columns long: too wide for a 60-column
    // terminal, and short enough to be printed whole within 200.
    const std::string longArgs =
        "tests/test_checkout.py::TestCheckout::test_totals_with_discounts_and_vouchers";
    const pid_t quiet = stray({"python", "-m", "pytest", longArgs}, home_ / "proj");
    const pid_t wide = stray({"python", "-m", "pytest", "tests/wide"}, home_ / "日本語ブログ");
    preferences();
    letAge();
    const std::string wholeCommand = "python -m pytest " + longArgs;

    // The column where PROJECT starts on screen, in each line that has one.
    auto projectColumn = [](const std::string& line) {
        // find gives a byte offset, while the table has to line up in screen columns, so the text
        // before the match is measured with displayWidth. The search is case-sensitive: "proj"
        // does not match the header, which falls through to "PROJECT".
        return vorlent::Text::displayWidth(
            line.substr(0, line.find("proj") != std::string::npos     ? line.find("proj")
                           : line.find("日本語") != std::string::npos ? line.find("日本語")
                                                                      : line.find("PROJECT")));
    };
    // Each case pairs a terminal width and environment with the width the table should take.
    // COLUMNS=abc is not a number, so the terminal's own 60 is expected to hold.
    struct Case {
        unsigned short columns;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int widest;         // no line is wider on screen; 0: no limit
        bool wholeCommand;  // the long command is printed whole
    } cases[] = {
        {60, {"list"}, {}, 60, false},
        {200, {"list"}, {}, 200, true},
        // COLUMNS wins over the terminal's own width.
        {200, {"list"}, {"COLUMNS=60"}, 60, false},
        {60, {"list"}, {"COLUMNS=abc"}, 60, false},
        // --full: whole rows, which the terminal wraps.
        {60, {"list", "--full"}, {}, 0, true},
        {60, {"clean", "--dry-run"}, {}, 60, false},
    };
    for (const auto& c : cases) {
        std::string what = std::to_string(c.columns) + " columns:";
        for (const auto& a : c.args) what += " " + a;
        for (const auto& e : c.env) what += " " + e;
        CliOutcome run = onTerminal(c.args, c.columns, c.env);
        ASSERT_EQ(run.status, 0) << what << run.err;
        auto shown = lines(run.out);
        // The header and one row for each of the two strays.
        ASSERT_GE(shown.size(), 3u) << what << run.out;
        EXPECT_THAT(shown[0], StartsWith("PID ")) << what;
        // 0 stands for "not set yet". The header is the first line and begins with "PID ", so its
        // PROJECT column is above 0 and becomes the measure for every row.
        size_t column = 0;
        for (const auto& line : shown) {
            if (c.widest) {
                EXPECT_LE(vorlent::Text::displayWidth(line), size_t(c.widest)) << what << "\n"
                                                                               << line;
            }
            // PROJECT starts in the same screen column on every line, wide text or not.
            if (column == 0) column = projectColumn(line);
            EXPECT_EQ(projectColumn(line), column) << what << "\n" << run.out;
        }
        // Checked both ways: a narrow table must not contain the whole command, and a wide or full
        // one must. With --full the search still works at 60 columns, because a terminal's
        // wrapping adds no line breaks to the bytes read from the master.
        EXPECT_EQ(run.out.find(wholeCommand) != std::string::npos, c.wholeCommand) << what << "\n"
                                                                                   << run.out;
    }
    // Piped, COLUMNS says nothing: rows are whole.
    CliOutcome piped = vorlent({"list"}, {"/usr/bin/env", "COLUMNS=60"});
    EXPECT_THAT(piped.out, HasSubstr(wholeCommand));
    for (pid_t pid : {quiet, wide}) EXPECT_TRUE(StrayProcess::isAlive(pid));
}

// Five strays with separate roles: two pytest targets to end, one named by PID and one by port; a
// node server and a shell that are no candidates and must survive; and a pytest that the first
// command does not name, kept for the later cases.
TEST_F(ScriptUse, KillTakesSeveralTargetsAndReportsEachOneItLeavesAlone) {
    const pid_t byPid = stray({"python", "-m", "pytest", "tests/a"}, home_ / "proj");
    const pid_t byPort = stray({"python", "-m", "pytest", "--served"}, home_ / "srv", 0);
    const pid_t server = stray({"node", "server.js"}, home_ / "srv", 0);
    const pid_t shell = stray({"/bin/bash", "--noprofile"}, home_ / "proj");
    const pid_t untouched = stray({"python", "-m", "pytest", "tests/b"}, home_ / "proj");
    // Only the pytest port is registered. The server's port stays out, and its kind is disabled by
    // the preferences.
    registerPorts({portOf(byPort)});
    preferences();
    letAge();
    const std::string port = ":" + std::to_string(portOf(byPort));
    const std::string serverPort = ":" + std::to_string(portOf(server));

    // Targets that name no candidate, each with its reason; the rest end.
    CliOutcome run = vorlent({"kill", std::to_string(byPid), port, std::to_string(shell),
                              serverPort, std::to_string(byPid)});
    // The status is 1 although two targets ended, because others were left alone.
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // byPid was given twice on the command line, and the exact comparison requires a single line
    // for it.
    EXPECT_EQ(run.out, std::to_string(byPid) + "  pytest  ended\n" + std::to_string(byPort) +
                           "  pytest  ended\n");
    EXPECT_EQ(run.err, "vorlent: PID " + std::to_string(shell) +
                           ": not a stray candidate (/bin/bash --noprofile)\n" +
                           "vorlent: " + serverPort + ": held by PID " + std::to_string(server) +
                           ", not a stray candidate (node server.js)\n");
    // Checked without waiting: the command has to return after its targets have gone, not merely
    // after signalling them.
    EXPECT_FALSE(StrayProcess::isAlive(byPid));
    EXPECT_FALSE(StrayProcess::isAlive(byPort));
    for (pid_t pid : {server, shell, untouched}) EXPECT_TRUE(StrayProcess::isAlive(pid)) << pid;

    // The cases run in order and depend on what came before. The first names the port whose holder
    // the earlier command ended; the second ends untouched, and the third names that same PID
    // again and must find no process.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        // Nothing named a candidate: nothing at all is signalled.
        {{"kill", std::to_string(shell), port},
         1,
         "",
         "vorlent: PID " + std::to_string(shell) +
             ": not a stray candidate (/bin/bash --noprofile)\nvorlent: " + port +
             ": nothing listens on this TCP port\nvorlent: nothing was signalled\n"},
        // Every target ended: 0.
        {{"kill", std::to_string(untouched)},
         0,
         std::to_string(untouched) + "  pytest  ended\n",
         ""},
        {{"kill", std::to_string(untouched)},
         1,
         "",
         "vorlent: PID " + std::to_string(untouched) +
             ": no such process\nvorlent: nothing was signalled\n"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        CliOutcome again = vorlent(c.args);
        EXPECT_EQ(again.status, c.status) << joined;
        EXPECT_EQ(again.out, c.out) << joined;
        // The wording for a port without a listener is compared only when running as root. Other
        // users still have the status and standard output of that case checked above.
        if (::geteuid() == 0 || c.err.find("nothing listens") == std::string::npos) {
            EXPECT_EQ(again.err, c.err) << joined;
        }
    }
    // The server and the shell must outlast every command in this test, including those that named
    // them.
    for (pid_t pid : {server, shell}) EXPECT_TRUE(StrayProcess::isAlive(pid)) << pid;
}

}  // namespace
