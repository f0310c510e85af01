/*
 * Turns the words of a command line into a command or a parse error, and scan rows into the text
 * of the list table. parse does no scanning or killing: it hands back a value, and message words
 * its error for the terminal. listTable takes rows with their folders and protected PIDs, and
 * builds cells through formatElapsed, formatRSS and truncate. Nothing here keeps state between
 * calls.
 */
#include "vorlent/CLICore.h"
#include "vorlent/Parsing.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "vorlent/Formatting.h"
#include "vorlent/Text.h"

namespace vorlent::CLICore {

namespace {

// A sign is accepted here, so zero and negative numbers can come back as values; parse has to turn
// them down itself.
std::optional<Pid> readPid(std::string_view text) {
    return Parsing::signedDecimal<Pid>(text);
}

ParseError unexpected(std::string text) {
    return {ParseError::Kind::unexpectedArgument, std::move(text)};
}

// Carries its own leading space, so it can be appended straight to the bucket name.
constexpr std::string_view padlock = " \U0001F512";
constexpr std::string_view emDash = "\u2014";
constexpr std::string_view ellipsis = "\u2026";

}  // namespace

// args starts at the command word, without the program name. Words after help are ignored, while
// the other commands report the first word they can't use.
ParseResult parse(const std::vector<std::string>& args) {
    if (args.empty()) return Command::help();
    const std::string& first = args.front();
    if (first == "help" || first == "--help" || first == "-h") return Command::help();
    if (first == "list") {
        if (args.size() == 1) return Command::list(false);
        if (args.size() == 2 && args[1] == "--safe") return Command::list(true);
        // Names the first stranger: "list --safe x" reports x. With "list --safe --safe" there is
        // none, so the repeated flag itself is reported.
        for (size_t i = 1; i < args.size(); ++i)
            if (args[i] != "--safe") return unexpected(args[i]);
        return unexpected("--safe");
    }
    if (first == "clean") {
        if (args.size() == 1) return Command::clean();
        return unexpected(args[1]);
    }
    if (first == "kill") {
        if (args.size() == 1) return ParseError{ParseError::Kind::missingPID, {}};
        if (args.size() > 2) return unexpected(args[2]);
        auto pid = readPid(args[1]);
        // To the system's kill call, zero and negative numbers mean process groups, so only 1 and
        // up may pass as a PID.
        if (!pid || *pid < 1) return ParseError{ParseError::Kind::invalidPID, args[1]};
        return Command::kill(*pid);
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
    }
    // Reached only by a kind outside the cases above.
    return {};
}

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

// Works in two passes, since padding needs the widest cell of each column before the first line is
// built. Without items the result is the header line alone.
std::string listTable(const std::vector<ProcessItem>& items, const CwdMap& cwds,
                      const std::unordered_set<Pid>& protectedPIDs, int commandMax) {
    using Row = std::array<std::string, 7>;
    std::vector<Row> rows;
    rows.reserve(items.size() + 1);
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
             truncate(Text::terminalSafe(item.command), commandMax)});
    }

    // The seventh column is left out because nothing after it needs aligning. The header is
    // measured too, so a column is never narrower than its title.
    std::vector<std::array<size_t, 6>> counts(rows.size());
    std::array<size_t, 6> widths{};
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t c = 0; c < 6; ++c) {
            counts[r][c] = Text::characterCount(rows[r][c]);
            widths[c] = std::max(widths[c], counts[r][c]);
        }
    }

    std::string table;
    for (size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        for (size_t c = 0; c < 6; ++c) {
            line += rows[r][c];
            // Can't wrap below zero, as the width is the maximum of these same counts. With "2h
            // 5m" as the widest age, "AGE" gets 2 spaces, then the 2 between columns.
            line.append(widths[c] - counts[r][c], ' ');
            line += "  ";
        }
        line += rows[r][6];
        if (r > 0) table += '\n';
        table += Text::trimHorizontal(line);
    }
    return table;
}

std::string formatElapsed(double seconds) {
    // Below an hour the table and the popover read alike; above, the table adds the next unit.
    const std::int64_t s = Formatting::wholeSeconds(seconds);
    if (s < 3600) return Formatting::ageString(seconds);
    // The remainder is cut, not rounded: 7559 seconds give "2h 5m", and 90000 give "1d 1h" below.
    if (s < 86400) return std::to_string(s / 3600) + "h " + std::to_string(s % 3600 / 60) + "m";
    return std::to_string(s / 86400) + "d " + std::to_string(s % 86400 / 3600) + "h";
}

std::string formatRSS(std::int64_t kb) {
    // Below a gibibyte as in the popover; the table adds one unit with one decimal.
    if (kb < 1048576) return Formatting::ramString(kb);
    // to_chars ignores the locale, so the decimal mark is a point everywhere: 1572864 gives "1.5
    // GB".
    char buffer[64];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(kb) / 1048576.0,
                      std::chars_format::fixed, 1);
    if (ec != std::errc()) return std::to_string(kb / 1048576) + " GB";
    return std::string(buffer, end) + " GB";
}

// The ellipsis counts towards max: "abcdef" with max 4 becomes "abc…". A max below 2 means no
// cutting, and testing it first keeps a negative value from becoming a huge size_t.
std::string truncate(std::string_view text, int max) {
    if (max < 2 || Text::characterCount(text) <= static_cast<size_t>(max)) return std::string(text);
    return Text::prefixCharacters(text, static_cast<size_t>(max - 1)) + std::string(ellipsis);
}

}  // namespace vorlent::CLICore
