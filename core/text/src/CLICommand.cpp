/*
 * Turns the words typed after `vorlent` into either a Command or a ParseError, and renders the
 * texts that go back to the terminal: error messages, help and the table of candidates. parse
 * picks a branch by the first word and runs nothing itself, so a caller gets a complete Command or
 * an error, never half of one. listTable works in stages that must keep their order: it builds the
 * rows as text, measures each cell, narrows columns to the terminal, then cuts and pads. Text from
 * outside is made terminal-safe before it is measured, so the widths describe what is really
 * printed.
 */
#include "vorlent/CLICommand.h"
#include "vorlent/Parsing.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "vorlent/Formatting.h"
#include "vorlent/Text.h"
#include "vorlent/Version.h"

namespace vorlent::CLICommand {

namespace {

// Reads a sign too, so that parse can tell a negative number from a usable PID and refuse it
// there.
std::optional<Pid> readPid(std::string_view text) {
    return Parsing::signedDecimal<Pid>(text);
}

ParseError unexpected(std::string text) {
    return {ParseError::Kind::unexpectedArgument, std::move(text)};
}

// The leading space belongs to the mark, so a protected row's BUCKET grows by two characters:
// "review" counts 6, with the padlock 8.
constexpr std::string_view padlock = " \U0001F512";
constexpr std::string_view emDash = "\u2014";
constexpr std::string_view ellipsis = "\u2026";

}  // namespace

namespace {

// Matches the flags only, not the bare word "help": `vorlent kill help` is read as a target and
// ends as an invalid PID.
bool isHelpFlag(const std::string& arg) {
    return arg == "--help" || arg == "-h";
}

// The flags of list (and of clean --dry-run), each taken once. Returns the error for the
// first argument that is no flag of theirs, else for the first repeated one.
std::optional<ParseError> readFlags(const std::vector<std::string>& args,
                                    const std::vector<std::pair<std::string_view, bool*>>& flags) {
    // Index 0 is the command word itself. Unknown words are looked for in a pass of their own, so
    // `list --json --json --foo` names "--foo" and not the repetition.
    for (size_t i = 1; i < args.size(); ++i) {
        bool known = false;
        for (const auto& [name, value] : flags) known = known || args[i] == name;
        if (!known) return unexpected(args[i]);
    }
    for (size_t i = 1; i < args.size(); ++i) {
        for (const auto& [name, value] : flags) {
            if (args[i] != name) continue;
            // The target bool doubles as the "already seen" mark, so each one must be false when
            // readFlags is called.
            if (*value) return unexpected(args[i]);
            *value = true;
        }
    }
    return std::nullopt;
}

// The table's own flags say nothing about JSON: asking for both is a mistake worth naming.
std::optional<ParseError> checkOutput(const std::vector<std::string>& args, const Output& output) {
    if (!output.json) return std::nullopt;
    // Needs the flags already read, as it depends on output.json; the order typed does not matter,
    // and `list --full --json` and `list --json --full` both name "--full".
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--no-headers" || args[i] == "--full") return unexpected(args[i]);
    return std::nullopt;
}

std::optional<int> readPort(std::string_view text) {
    auto port = Parsing::unsignedDecimal<unsigned>(text);
    // Zero is refused as well because Target uses port 0 to mean "this is a PID". The upper bound
    // also makes the cast to int lossless.
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    return static_cast<int>(*port);
}

}  // namespace

ParseResult parse(const std::vector<std::string>& args) {
    // The program name is not part of args. An empty list must leave here, since front() and
    // begin() + 1 below need at least one element.
    if (args.empty()) return Command::help();
    const std::string& first = args.front();
    // Words after a leading help or --version are not looked at, so `help list` gives the general
    // usage, unlike `list --help`.
    if (first == "help" || isHelpFlag(first)) return Command::help();
    if (first == "--version") return Command::version();
    using Kind = Command::Kind;
    // "vorlent COMMAND --help" wherever the flag stands: nothing else is read, nothing runs.
    const bool askedForHelp = std::any_of(args.begin() + 1, args.end(), isHelpFlag);
    if (first == "list") {
        if (askedForHelp) return Command::help(Kind::list);
        Command command = Command::list(false);
        // A reference into command: the flags write straight into the value that is returned.
        Output& o = command.output;
        if (auto error = readFlags(args, {{"--safe", &command.safeOnly},
                                          {"--json", &o.json},
                                          {"--no-headers", &o.noHeaders},
                                          {"--full", &o.full}}))
            return *error;
        if (auto error = checkOutput(args, o)) return *error;
        return command;
    }
    if (first == "clean") {
        if (askedForHelp) return Command::help(Kind::clean);
        Command command = Command::clean();
        Output& o = command.output;
        if (auto error = readFlags(args, {{"--dry-run", &command.dryRun},
                                          {"--json", &o.json},
                                          {"--no-headers", &o.noHeaders},
                                          {"--full", &o.full}}))
            return *error;
        // The output flags shape the dry run's table; a real clean prints its own lines.
        if (!command.dryRun && args.size() > 1) return unexpected(args[1]);
        // Reached only for a dry run or a bare `clean`; `clean --json` has already been refused,
        // naming "--json". Flag order is free, so `clean --json --dry-run` gets here.
        if (auto error = checkOutput(args, o)) return *error;
        return command;
    }
    if (first == "kill") {
        if (askedForHelp) return Command::help(Kind::kill);
        // With this check, a kill command that comes out of parse has at least one target.
        if (args.size() == 1) return ParseError{ParseError::Kind::missingPID, {}};
        std::vector<Target> targets;
        // The first bad word fails the whole command and drops the targets gathered so far, so a
        // typo never leads to a partial kill. Repeated targets are kept as given.
        for (size_t i = 1; i < args.size(); ++i) {
            const std::string& arg = args[i];
            // The colon alone decides the kind: ":3000" becomes {pid 0, port 3000}, "3000" becomes
            // {pid 3000, port 0}. The error carries the word with its colon, as typed.
            if (arg.starts_with(':')) {
                auto port = readPort(std::string_view(arg).substr(1));
                if (!port) return ParseError{ParseError::Kind::invalidPort, arg};
                targets.push_back(Target::listeningOn(*port));
                continue;
            }
            auto pid = readPid(arg);
            // Zero and negatives must not get through: to kill(2) they mean process groups or
            // every process, and pid 0 marks a port in Target.
            if (!pid || *pid < 1) return ParseError{ParseError::Kind::invalidPID, arg};
            targets.push_back(Target::process(*pid));
        }
        return Command::kill(std::move(targets));
    }
    return ParseError{ParseError::Kind::unknownCommand, first};
}

std::string message(const ParseError& error) {
    // The word is whatever was typed or pasted, and goes to the terminal.
    const std::string word = Text::terminalSafe(error.text);
    switch (error.kind) {
        case ParseError::Kind::unknownCommand:
            return "unknown command '" + word + "'";
        case ParseError::Kind::unexpectedArgument:
            return "unexpected argument '" + word + "'";
        case ParseError::Kind::invalidPID:
            return "'" + word + "' is not a valid PID";
        case ParseError::Kind::missingPID:
            return "kill requires a <pid> argument";
        case ParseError::Kind::invalidPort:
            return "'" + error.text + "' is not a valid port";
    }
    // Every enumerator returns above; this only covers a value outside the enum.
    return {};
}

// Built during static initialization, so initializers of globals in other source files must not
// read it. There is no newline at the end; the same holds for the texts of commandHelp.
const std::string usage =
    "usage: vorlent <command>\n"
    "\n"
    "  list [--safe]   Scan and print stray candidates (--safe: safe bucket only)\n"
    "  clean           Kill what the app's \"Clean all\" would sweep\n"
    "                  (safe bucket minus protected projects)\n"
    "  kill <pid>      Kill one scanned candidate by PID (any bucket)\n"
    "  help            Show this help\n"
    "\n"
    "Settings (threshold, ignores, custom rules, protected projects) are read\n"
    "from the Vorlent app's preferences for full rule parity. Nothing is ever\n"
    "killed without an explicit clean/kill invocation.";

std::string commandHelp(Command::Kind kind) {
    switch (kind) {
        case Command::Kind::list:
            return "usage: vorlent list [--safe] [--json | --no-headers --full]\n"
                   "\n"
                   "Scan and print the stray candidates, one row each: PID, BUCKET, KIND, AGE,\n"
                   "RAM, PROJECT and COMMAND. On a terminal, rows are cut to its width.\n"
                   "\n"
                   "  --safe        only the safe bucket\n"
                   "  --json        one JSON array of the rows, for scripts (see vorlent(1))\n"
                   "  --no-headers  the table without its header line\n"
                   "  --full        commands whole, also on a narrow terminal\n"
                   "  -h, --help    show this help";
        case Command::Kind::clean:
            return "usage: vorlent clean [--dry-run [--json | --no-headers --full]]\n"
                   "\n"
                   "End what the app's \"Clean all\" would sweep: the safe bucket minus the\n"
                   "candidates inside protected projects. SIGTERM, then SIGKILL after a grace\n"
                   "period. Exits 1 when a target could not be ended.\n"
                   "\n"
                   "  --dry-run     print the targets as list does, and end nothing\n"
                   "  --json, --no-headers, --full\n"
                   "                with --dry-run: as for list\n"
                   "  -h, --help    show this help";
        case Command::Kind::kill:
            return "usage: vorlent kill <pid | :port>...\n"
                   "\n"
                   "End scanned candidates, whatever their bucket or protection: each PID, and\n"
                   "for :PORT every candidate listening on that TCP port. A target that is not\n"
                   "a candidate is reported with the reason and not signalled; the others go\n"
                   "ahead. Exits 0 when every target ended, else 1.\n"
                   "\n"
                   "  -h, --help    show this help";
        // These have no page of their own and fall through to the general usage. parse sets
        // helpFor only to list, clean or kill.
        case Command::Kind::help:
        case Command::Kind::version:
            break;
    }
    return usage;
}

std::string versionText() {
    return "vorlent " + std::string(version);
}

namespace {

// Cut to at most `columns` on screen, with "…" in the last one when anything was cut.
std::string cutToWidth(const std::string& text, std::size_t columns) {
    // Below two columns there is no room for a character and the ellipsis, so the text stays
    // whole. "abcdef" cut to 4 gives "abc…".
    if (columns < 2 || Text::displayWidth(text) <= columns) return text;
    return Text::prefixWidth(text, columns - 1) + std::string(ellipsis);
}

// Unscoped so that the names serve as array indices; their order must match the cells of a Row.
// COMMAND, the last cell, is index 6.
enum Column { pidColumn, bucketColumn, kindColumn, ageColumn, ramColumn, projectColumn };

}  // namespace

std::string listTable(const std::vector<ProcessItem>& items, const CwdMap& cwds,
                      const std::unordered_set<Pid>& protectedPIDs, int commandMax) {
    // Width 0 switches off the fitting to a terminal, so only commandMax limits the rows.
    return listTable(items, cwds, protectedPIDs, TableLayout{commandMax, 0, true});
}

std::string listTable(const std::vector<ProcessItem>& items, const CwdMap& cwds,
                      const std::unordered_set<Pid>& protectedPIDs, const TableLayout& layout) {
    using Row = std::array<std::string, 7>;
    std::vector<Row> rows;
    rows.reserve(items.size() + 1);
    // Added even when headers are hidden: it gives every column a minimum width, and the columns
    // stand in the same place with or without the header.
    rows.push_back({"PID", "BUCKET", "KIND", "AGE", "RAM", "PROJECT", "COMMAND"});
    for (const ProcessItem& item : items) {
        std::string bucket = item.bucket() == Bucket::safe ? "safe" : "review";
        if (protectedPIDs.contains(item.pid)) bucket += padlock;
        auto cwd = cwds.find(item.pid);
        // Labels, folder names and command lines come from other programs: nothing in them may
        // move the cursor, ring, or reorder the line on the user's terminal.
        rows.push_back(
            {std::to_string(item.pid), std::move(bucket), Text::terminalSafe(item.displayLabel()),
             formatElapsed(item.elapsed), formatRSS(item.rssKB),
             cwd != cwds.end() ? Text::terminalSafe(cwd->second.label) : std::string(emDash),
             Text::terminalSafe(item.command)});
    }

    // BUCKET holds only fixed text, padded by its character count ("🔒" one); the other
    // columns by the width their text takes on screen. Each cell is measured once.
    auto measure = [](size_t column, const std::string& cell) {
        // "review" with its padlock measures 8 here although it fills 9 columns; the fitting below
        // adds the difference back.
        return column == bucketColumn ? Text::characterCount(cell) : Text::displayWidth(cell);
    };
    std::vector<std::array<size_t, 7>> measured(rows.size());
    std::array<size_t, 7> widths{};
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t c = 0; c < 7; ++c) {
            measured[r][c] = measure(c, rows[r][c]);
            widths[c] = std::max(widths[c], measured[r][c]);
        }
    }
    // Only lowers the width. It may end up below the 7 of "COMMAND", which is still printed whole.
    if (layout.commandMax >= 2)
        widths[6] = std::min(widths[6], static_cast<size_t>(layout.commandMax));

    if (layout.width > 0) {
        // What a row takes on screen: the padlock is drawn two columns wide.
        size_t bucketOnScreen = 0;
        for (const Row& row : rows)
            bucketOnScreen = std::max(bucketOnScreen, Text::displayWidth(row[1]));
        auto total = [&] {
            // Six gaps of two spaces, plus the columns that BUCKET takes beyond its character
            // count: 9 - 8 = 1 with a protected "review" row.
            size_t sum = 6 * 2 + widths[6] + std::max(widths[bucketColumn], bucketOnScreen) -
                         widths[bucketColumn];
            for (size_t c = 0; c < 6; ++c) sum += widths[c];
            return sum;
        };
        const size_t budget = static_cast<size_t>(layout.width);
        // Commands give way first, then project and kind names, never below what their
        // headers need; what does not fit then wraps.
        const std::pair<size_t, size_t> steps[] = {
            {6, 16}, {projectColumn, 12}, {kindColumn, 8}, {projectColumn, 7}, {6, 7}};
        for (const auto& [column, floor] : steps) {
            // Measured anew at each step, as the one before may have saved only part of the
            // excess. With budget 80, total 100, COMMAND 30 and PROJECT 20: COMMAND would drop to
            // 10 but stops at its floor of 16, leaving 86; PROJECT then drops by 6 to 14, and the
            // loop ends at 80.
            const size_t now = total();
            if (now <= budget) break;
            // Without this, the max below would widen a column that is already narrower than its
            // floor. The inner min keeps the unsigned subtraction from wrapping.
            if (widths[column] <= floor) continue;
            widths[column] =
                std::max(floor, widths[column] - std::min(widths[column], now - budget));
        }
    }

    std::string table;
    bool first = true;
    // Row 0 is the header. With headers off and no items nothing is printed, and the result is an
    // empty string.
    for (size_t r = layout.headers ? 0 : 1; r < rows.size(); ++r) {
        Row& row = rows[r];
        auto& cellWidths = measured[r];
        if (r > 0)  // the header texts stay whole
            for (size_t c : {size_t{kindColumn}, size_t{projectColumn}, size_t{6}}) {
                if (cellWidths[c] <= widths[c]) continue;
                row[c] = cutToWidth(row[c], widths[c]);
                // Measured again because the padding below uses this value, and a cut text can be
                // narrower than the column when a wide character did not fit.
                cellWidths[c] = measure(c, row[c]);
            }
        std::string line;
        for (size_t c = 0; c < 6; ++c) {
            line += row[c];
            line.append(widths[c] - std::min(widths[c], cellWidths[c]), ' ');
            line += "  ";
        }
        // The last column gets no padding, so short commands leave no trailing spaces.
        line += row[6];
        // Newlines go between rows only; the text ends without one. The flag is needed because the
        // loop may start at row 1.
        if (!first) table += '\n';
        first = false;
        table += Text::trimHorizontal(line);
    }
    return table;
}

std::string formatElapsed(double seconds) {
    // Below an hour the table and the popover read alike; above, the table adds the next unit.
    const std::int64_t s = Formatting::wholeSeconds(seconds);
    // Passes the original seconds on, since ageString does its own rounding down and clamping.
    if (s < 3600) return Formatting::ageString(seconds);
    // The remainder is taken first, then divided: 3725 gives "1h 2m". From a day on, minutes are
    // dropped: 90000 gives "1d 1h".
    if (s < 86400) return std::to_string(s / 3600) + "h " + std::to_string(s % 3600 / 60) + "m";
    return std::to_string(s / 86400) + "d " + std::to_string(s % 86400 / 3600) + "h";
}

std::string formatRSS(std::int64_t kb) {
    // Below a gibibyte as in the popover; the table adds one unit with one decimal.
    if (kb < 1048576) return Formatting::ramString(kb);
    // Ample room: even the largest 64-bit count gives 13 digits before the point. to_chars ignores
    // the locale and writes no terminating zero, so the string is bounded by end. 1572864 gives
    // "1.5 GB".
    char buffer[64];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(kb) / 1048576.0,
                      std::chars_format::fixed, 1);
    if (ec != std::errc()) return std::to_string(kb / 1048576) + " GB";
    return std::string(buffer, end) + " GB";
}

std::string truncate(std::string_view text, int max) {
    // Testing max first also keeps a negative value from becoming a huge size_t. Unlike cutToWidth
    // this counts characters, not columns, so a result with wide characters can take more than max
    // columns on screen.
    if (max < 2 || Text::characterCount(text) <= static_cast<size_t>(max)) return std::string(text);
    return Text::prefixCharacters(text, static_cast<size_t>(max - 1)) + std::string(ellipsis);
}

}  // namespace vorlent::CLICommand
