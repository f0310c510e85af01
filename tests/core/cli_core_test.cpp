/*
 * Holds the command-line front end to exact results without scanning or signalling a process.
 * Argument lists go through CLICommand::parse and come back as one ParseResult, either a Command
 * or a ParseError, while messages, help, version and usage are compared as finished text. The
 * table tests build ProcessItem values through item() and compare whole rendered tables, where
 * padding, cutting and the trimming of row ends all show. The last test also checks the small
 * formatters behind those columns, and it switches the process-wide C locale on the way.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <sstream>

#include "vorlent/CLICommand.h"
#include "vorlent/Text.h"

using namespace vorlent;
using CLICommand::Command;
using CLICommand::ParseError;
using CLICommand::ParseResult;
using CLICommand::Target;
using PE = ParseError::Kind;

// A row holds the arguments after the program name, and one equality check covers both outcomes.
// The PID rows sit on the edges of a signed 32-bit number: 2147483647 is taken and 2147483648
// refused, while 4294967296 is there because it would wrap to 0 if it were cut to 32 bits. " 42"
// and "+-4" catch number parsing that skips blanks or accepts a second sign. Error rows also fix
// which argument is blamed, so `list --safe extra` must name "extra".
TEST(CLIParse, CommandsAndErrors) {
    struct Case {
        std::vector<std::string> args;
        ParseResult expected;
    } cases[] = {
        {{}, Command::help()},
        {{"help"}, Command::help()},
        {{"--help"}, Command::help()},
        {{"-h"}, Command::help()},
        {{"help", "list"}, Command::help()},
        {{"list"}, Command::list(false)},
        {{"list", "--safe"}, Command::list(true)},
        {{"list", "--safe", "--safe"}, ParseError{PE::unexpectedArgument, "--safe"}},
        {{"list", "-s"}, ParseError{PE::unexpectedArgument, "-s"}},
        {{"list", "--safe", "extra"}, ParseError{PE::unexpectedArgument, "extra"}},
        {{"clean"}, Command::clean()},
        {{"clean", "now"}, ParseError{PE::unexpectedArgument, "now"}},
        {{"kill"}, ParseError{PE::missingPID, ""}},
        {{"kill", "42"}, Command::kill(42)},
        {{"kill", "+42"}, Command::kill(42)},
        {{"kill", "2147483647"}, Command::kill(2147483647)},
        {{"kill", "0"}, ParseError{PE::invalidPID, "0"}},
        {{"kill", "-5"}, ParseError{PE::invalidPID, "-5"}},
        {{"kill", "abc"}, ParseError{PE::invalidPID, "abc"}},
        {{"kill", "4294967296"}, ParseError{PE::invalidPID, "4294967296"}},
        {{"kill", "2147483648"}, ParseError{PE::invalidPID, "2147483648"}},
        {{"kill", ""}, ParseError{PE::invalidPID, ""}},
        {{"kill", "+"}, ParseError{PE::invalidPID, "+"}},
        {{"kill", "+-4"}, ParseError{PE::invalidPID, "+-4"}},
        {{"kill", " 42"}, ParseError{PE::invalidPID, " 42"}},
        {{"kill", "42x"}, ParseError{PE::invalidPID, "42x"}},
        // Several targets, PIDs and ports, in the order given.
        {{"kill", "42", "43"}, Command::kill({Target::process(42), Target::process(43)})},
        {{"kill", ":3000", "+7"}, Command::kill({Target::listeningOn(3000), Target::process(7)})},
        {{"kill", ":65535"}, Command::kill({Target::listeningOn(65535)})},
        {{"kill", "42", "abc"}, ParseError{PE::invalidPID, "abc"}},
        {{"kill", ":0"}, ParseError{PE::invalidPort, ":0"}},
        {{"kill", ":65536"}, ParseError{PE::invalidPort, ":65536"}},
        {{"kill", ":"}, ParseError{PE::invalidPort, ":"}},
        {{"kill", ":+80"}, ParseError{PE::invalidPort, ":+80"}},
        {{"kill", "42", ":x"}, ParseError{PE::invalidPort, ":x"}},
        // Options of list and clean.
        {{"list", "--json"}, Command::list(false, {.json = true})},
        {{"list", "--full", "--safe", "--no-headers"},
         Command::list(true, {.noHeaders = true, .full = true})},
        {{"list", "--json", "--safe"}, Command::list(true, {.json = true})},
        {{"list", "--json", "--full"}, ParseError{PE::unexpectedArgument, "--full"}},
        {{"list", "--no-headers", "--json"}, ParseError{PE::unexpectedArgument, "--no-headers"}},
        {{"list", "--full", "--full"}, ParseError{PE::unexpectedArgument, "--full"}},
        {{"list", "--json", "--json", "x"}, ParseError{PE::unexpectedArgument, "x"}},
        {{"clean", "--dry-run"}, Command::cleanDryRun()},
        {{"clean", "--dry-run", "--json"}, Command::cleanDryRun({.json = true})},
        {{"clean", "--json"}, ParseError{PE::unexpectedArgument, "--json"}},
        {{"clean", "--dry-run", "--dry-run"}, ParseError{PE::unexpectedArgument, "--dry-run"}},
        {{"clean", "--safe"}, ParseError{PE::unexpectedArgument, "--safe"}},
        // A command's own help, wherever the flag stands; the version.
        {{"list", "--help"}, Command::help(Command::Kind::list)},
        {{"list", "-s", "-h"}, Command::help(Command::Kind::list)},
        {{"clean", "--help"}, Command::help(Command::Kind::clean)},
        {{"kill", "--help"}, Command::help(Command::Kind::kill)},
        {{"kill", "42", "-h"}, Command::help(Command::Kind::kill)},
        {{"--version"}, Command::version()},
        {{"--version", "list"}, Command::version()},
        {{"version"}, ParseError{PE::unknownCommand, "version"}},
        {{"LIST"}, ParseError{PE::unknownCommand, "LIST"}},
        {{"Clean"}, ParseError{PE::unknownCommand, "Clean"}},
        {{""}, ParseError{PE::unknownCommand, ""}},
    };
    for (const auto& c : cases) {
        // The brackets keep an empty argument or a leading blank visible when a row fails:
        // {"kill", " 42"} is reported as [kill][ 42].
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        EXPECT_EQ(CLICommand::parse(c.args), c.expected) << joined;
    }
}

TEST(CLIParse, Messages) {
    EXPECT_EQ(CLICommand::message({PE::invalidPID, "abc"}), "'abc' is not a valid PID");
    EXPECT_EQ(CLICommand::message({PE::unknownCommand, "foo"}), "unknown command 'foo'");
    EXPECT_EQ(CLICommand::message({PE::unexpectedArgument, "-s"}), "unexpected argument '-s'");
    // This kind has no offending argument to quote, so its text does not use the empty string that
    // travels with it.
    EXPECT_EQ(CLICommand::message({PE::missingPID, ""}), "kill requires a <pid> argument");
    EXPECT_EQ(CLICommand::message({PE::invalidPort, ":x"}), "':x' is not a valid port");
}

TEST(CLIParse, CommandHelpNamesEveryOptionAndTheVersionIsTheProjects) {
    using Kind = Command::Kind;
    // A command is paired with phrases its help must contain. They are searched as substrings, so
    // the wording and order around them can change freely, but a renamed option fails here.
    const std::pair<Kind, std::vector<std::string>> helps[] = {
        {Kind::list, {"usage: vorlent list", "--safe", "--json", "--no-headers", "--full"}},
        {Kind::clean, {"usage: vorlent clean", "--dry-run", "Clean all"}},
        {Kind::kill, {"usage: vorlent kill", ":port", "Exits 0 when every target ended"}},
    };
    for (const auto& [kind, words] : helps) {
        const std::string help = CLICommand::commandHelp(kind);
        for (const auto& word : words) EXPECT_NE(help.find(word), std::string::npos) << word;
        EXPECT_NE(help.back(), '\n');
        std::istringstream in(help);
        // The limit of 80 is on bytes, which equals columns only while the help text stays plain
        // ASCII; a character of several bytes would use up more of it than it shows on screen.
        for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), 80u) << line;
    }
    EXPECT_EQ(CLICommand::commandHelp(Kind::help), CLICommand::usage);
    // The two literals are joined at compile time, so VORLENT_TEST_PROJECT_VERSION has to be
    // defined by the build as a quoted string, not as bare digits.
    EXPECT_EQ(CLICommand::versionText(), "vorlent " VORLENT_TEST_PROJECT_VERSION);
}

TEST(CLIParse, UsageIsElevenAlignedLines) {
    std::vector<std::string> lines;
    std::istringstream in(CLICommand::usage);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // This must stop the test on failure, because the checks below index lines up to 10 and would
    // read past the end of a shorter list.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_NE(CLICommand::usage.back(), '\n');
    EXPECT_EQ(lines[0], "usage: vorlent <command>");
    EXPECT_EQ(lines[3], "  clean           Kill what the app's \"Clean all\" would sweep");
    for (int i : {2, 3, 5, 6}) EXPECT_EQ(lines[i].find_first_not_of(' ', 2), 2u) << i;
    // The search starts at 15 and must land on 18, so columns 15 to 17 are blank and the left-hand
    // text has to end before them. In the clean line, two blanks, five letters and eleven blanks
    // add up to 18.
    for (int i : {2, 3, 4, 5, 6})
        EXPECT_EQ(lines[i].find_first_not_of(" ", 15), 18u) << i;  // description column
    EXPECT_EQ(lines[10], "killed without an explicit clean/kill invocation.");
}

namespace {
// Fills in just the fields the table tests depend on and leaves the others at their defaults.
// Elapsed time is in seconds and memory in KB; a label, when given, takes the place of the kind's
// name in the table.
ProcessItem item(Pid pid, RiskTier tier, ProcessKind kind, double elapsed, std::int64_t rss,
                 std::string command, std::optional<std::string> label = std::nullopt) {
    ProcessItem p;
    p.pid = pid;
    p.ppid = 1;
    p.riskTier = tier;
    p.kind = kind;
    p.elapsed = elapsed;
    p.rssKB = rss;
    p.command = std::move(command);
    p.customLabel = std::move(label);
    return p;
}
}  // namespace

TEST(CLITable, AlignsByCharactersNotBytes) {
    // The values are picked to show the units: 4000 seconds is 1h 6m, 90061 is one day, one hour
    // and a minute that is dropped, 51200 KB is 50 MB and 1572864 KB is 1.5 GB.
    std::vector<ProcessItem> items{
        item(4242, RiskTier::easy, ProcessKind::vitest, 4000, 51200,
             "node /r/node_modules/.bin/vitest --watch"),
        item(977, RiskTier::moderate, ProcessKind::nextjs, 90061, 1572864, "next-server")};
    CwdMap cwds{{4242, {"shop", "~/shop", "~/shop"}}};
    // The PID set marks the rows that get the lock, and 20 is the command limit: 19 characters of
    // the vitest command and the ellipsis fill it exactly. PID 977 has no folder, so a dash stands
    // in; it takes three bytes in UTF-8 but one column, so padding by bytes would pull its command
    // two columns to the left.
    EXPECT_EQ(CLICommand::listTable(items, cwds, {977}, 20),
              "PID   BUCKET    KIND     AGE    RAM     PROJECT  COMMAND\n"
              "4242  safe      vitest   1h 6m  50 MB   shop     node /r/node_module…\n"
              "977   review 🔒  Next.js  1d 1h  1.5 GB  —        next-server");
    EXPECT_EQ(CLICommand::listTable({}, {}, {}, 20),
              "PID  BUCKET  KIND  AGE  RAM  PROJECT  COMMAND");
}

TEST(CLITable, CustomLabelsWholeCommandsAndEmptyCommand) {
    // A high tier reads "review" in the table just as a moderate one does. The second item has an
    // empty command, which leaves its dash as the last text on the row.
    std::vector<ProcessItem> items{
        item(1, RiskTier::high, ProcessKind::custom, 5, 10, "api --serve", "API server"),
        item(22, RiskTier::easy, ProcessKind::node, 5, 10, "")};
    std::string expected =
        "PID  BUCKET  KIND        AGE  RAM    PROJECT  COMMAND\n"
        "1    review  API server  5s   10 KB  —        api --serve\n"
        "22   safe    Node        5s   10 KB  —";  // trailing padding trimmed
    // Limits of 0 and 1 cut nothing, and 11 is exactly the length of "api --serve". The limit of
    // 10 below is the first that has to shorten it.
    for (int commandMax : {0, 1, 11})
        EXPECT_EQ(CLICommand::listTable(items, {}, {}, commandMax), expected);
    EXPECT_NE(CLICommand::listTable(items, {}, {}, 10), expected);
}

// Wide text and narrow terminals: columns line up on screen, and rows fit the width.
TEST(CLITable, ColumnsAreSizedByDisplayWidthAndFitTheTerminal) {
    std::vector<ProcessItem> items{
        item(4242, RiskTier::easy, ProcessKind::pytest, 5, 10, "python -m pytest tests/ -k wide"),
        item(17, RiskTier::moderate, ProcessKind::vite, 90, 2048, "node vite --port 5173")};
    // The first folder name is six characters of two columns each, 12 in all. The second is
    // written with a separate combining accent, so it has five code points but fills four columns.
    // Counting either bytes or code points would misplace the COMMAND column.
    CwdMap cwds{{4242, {"日本語ブログ", "~/日本語ブログ", std::nullopt}},
                {17, {"cafe\u0301", "~/cafe\u0301", std::nullopt}}};
    const std::string whole = CLICommand::listTable(items, cwds, {17}, CLICommand::TableLayout{});
    EXPECT_EQ(whole,
              "PID   BUCKET    KIND    AGE  RAM    PROJECT       COMMAND\n"
              "4242  safe      pytest  5s   10 KB  日本語ブログ  python -m pytest tests/ -k wide\n"
              "17    review 🔒  Vite    1m   2 MB   cafe\u0301          node vite --port 5173");
    // The Part's own signature is the same table.
    EXPECT_EQ(CLICommand::listTable(items, cwds, {17}, 0), whole);

    // The widths step through the order in which columns give way. At 67 the command is cut to 16
    // columns and the project keeps its 12. At 60 the project drops to 7, the width of its header,
    // with three wide characters and an ellipsis, and the command goes to 14. At 40 the command
    // stops at 7, the width of its own header.
    struct Case {
        int width;
        std::string table;
    } cases[] = {
        // Wide enough: nothing is cut.
        {200, whole},
        // The command gives way down to 16 columns...
        {67,
         "PID   BUCKET    KIND    AGE  RAM    PROJECT       COMMAND\n"
         "4242  safe      pytest  5s   10 KB  日本語ブログ  python -m pytes…\n"
         "17    review 🔒  Vite    1m   2 MB   cafe\u0301          node vite --por…"},
        // ...then the project name, as far as its header allows, then the command again.
        {60,
         "PID   BUCKET    KIND    AGE  RAM    PROJECT  COMMAND\n"
         "4242  safe      pytest  5s   10 KB  日本語…  python -m pyt…\n"
         "17    review 🔒  Vite    1m   2 MB   cafe\u0301     node vite --p…"},
        // Narrower than the headers allow: cut as far as they go, and the terminal wraps.
        {40,
         "PID   BUCKET    KIND    AGE  RAM    PROJECT  COMMAND\n"
         "4242  safe      pytest  5s   10 KB  日本語…  python…\n"
         "17    review 🔒  Vite    1m   2 MB   cafe\u0301     node v…"},
    };
    for (const auto& c : cases) {
        const std::string table =
            CLICommand::listTable(items, cwds, {17}, CLICommand::TableLayout{0, c.width, true});
        EXPECT_EQ(table, c.table) << c.width;
        std::istringstream in(table);
        // The width test in the loop condition leaves out the 40-column case, where the header
        // widths alone need more room than the terminal has and rows are expected to overrun.
        for (std::string line; std::getline(in, line) && c.width >= 60;)
            EXPECT_LE(Text::displayWidth(line), static_cast<size_t>(c.width)) << line;
    }

    // Without headers: the rows alone, sized as before; no rows, nothing at all.
    const std::string rows =
        CLICommand::listTable(items, cwds, {17}, CLICommand::TableLayout{0, 0, false});
    // Dropping the first line of the full table must give the same bytes, so column widths still
    // take the header words into account when the header is not printed. A width of 0 means no
    // limit.
    EXPECT_EQ(rows, whole.substr(whole.find('\n') + 1));
    EXPECT_EQ(CLICommand::listTable({}, {}, {}, CLICommand::TableLayout{0, 0, false}), "");
}

TEST(CLIFormat, ElapsedRSSAndTruncate) {
    // Parts of a unit are dropped, not rounded: 59.9 stays 59s and 86399 stays 23h 59m. A negative
    // age or a NaN counts as zero.
    std::pair<double, const char*> ages[] = {
        {0, "0s"},        {59.9, "59s"},   {60, "1m"},
        {3599, "59m"},    {3600, "1h 0m"}, {86399, "23h 59m"},
        {86400, "1d 0h"}, {-3, "0s"},      {std::numeric_limits<double>::quiet_NaN(), "0s"}};
    for (auto [s, text] : ages) EXPECT_EQ(CLICommand::formatElapsed(s), text) << s;
    // Only a non-empty answer is asked for here. Converting a double this large to an integer type
    // is undefined in C++, so such values need handling before a conversion.
    EXPECT_FALSE(CLICommand::formatElapsed(std::numeric_limits<double>::infinity()).empty());
    EXPECT_FALSE(CLICommand::formatElapsed(1e300).empty());

    std::setlocale(LC_ALL, "de_DE.UTF-8");  // a comma locale, where installed
    // Whole megabytes are cut down, so 1536 KB gives 1 MB and 1048575 KB gives 1023 MB. From
    // 1048576 KB on there is one rounded decimal: 3355443 KB is just under 3.2 GB and prints as
    // 3.2. The decimal mark must stay a point even where the locale set above would print a comma.
    std::pair<std::int64_t, const char*> sizes[] = {
        {0, "0 KB"},          {1023, "1023 KB"},   {1024, "1 MB"},      {1536, "1 MB"},
        {1048575, "1023 MB"}, {1048576, "1.0 GB"}, {1572864, "1.5 GB"}, {3355443, "3.2 GB"}};
    for (auto [kb, text] : sizes) EXPECT_EQ(CLICommand::formatRSS(kb), text) << kb;
    // The locale belongs to the whole process, so it is set back for whatever test runs next.
    std::setlocale(LC_ALL, "C");

    // The limit includes the ellipsis, so 4 leaves three characters of text. Text that fits is
    // returned as it is, and so is text given a limit of 1 or less.
    EXPECT_EQ(CLICommand::truncate("abcdef", 4), "abc…");
    EXPECT_EQ(CLICommand::truncate("abcd", 4), "abcd");
    EXPECT_EQ(CLICommand::truncate("abcdef", 1), "abcdef");
    EXPECT_EQ(CLICommand::truncate("abcdef", -3), "abcdef");
    EXPECT_EQ(CLICommand::truncate("ab", 2), "ab");
    // A combining accent and a flag are one character each and are never split.
    EXPECT_EQ(CLICommand::truncate("e\u0301e\u0301e\u0301", 2), "e\u0301…");
    // A flag is two code points and eight bytes but counts as one character, so three flags fit a
    // limit of 3 untouched. With the x added below there are four characters, and the result must
    // again count three.
    EXPECT_EQ(CLICommand::truncate("🇩🇪🇩🇪🇩🇪", 3), "🇩🇪🇩🇪🇩🇪");
    EXPECT_EQ(Text::characterCount(CLICommand::truncate("🇩🇪🇩🇪🇩🇪x", 3)), 3u);
}
