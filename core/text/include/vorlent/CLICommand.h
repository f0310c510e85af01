#pragma once
// The command model, parser, messages, usage and list table of the `vorlent` command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "vorlent/CwdResolver.h"
#include "vorlent/ProcessItem.h"

namespace vorlent::CLICommand {

// One target of `kill`: a process by PID, or ":PORT", the candidates listening on that TCP
// port.
struct Target {
    Pid pid = 0;   // 0 for a port
    int port = 0;  // 0 for a PID
    bool operator==(const Target&) const = default;

    static Target process(Pid pid) { return {pid, 0}; }
    static Target listeningOn(int port) { return {0, port}; }
};

// How list (and clean --dry-run) print the rows.
struct Output {
    bool json = false;       // one JSON array instead of the table
    bool noHeaders = false;  // the table without its header line
    bool full = false;       // commands whole, whatever the terminal's width
    bool operator==(const Output&) const = default;
};

struct Command {
    enum class Kind { list, kill, clean, help, version };
    Kind kind = Kind::help;
    bool safeOnly = false;        // list
    std::vector<Target> targets;  // kill, in the order given
    bool dryRun = false;          // clean
    Output output;                // list, clean with dryRun
    // help: the command whose help was asked for ("vorlent list --help"); none: the usage.
    std::optional<Kind> helpFor;
    bool operator==(const Command&) const = default;

    static Command of(Kind kind) {
        Command c;
        c.kind = kind;
        return c;
    }
    static Command list(bool safeOnly, Output output = {}) {
        Command c = of(Kind::list);
        c.safeOnly = safeOnly;
        c.output = output;
        return c;
    }
    static Command kill(std::vector<Target> targets) {
        Command c = of(Kind::kill);
        c.targets = std::move(targets);
        return c;
    }
    static Command kill(Pid pid) { return kill({Target::process(pid)}); }
    static Command clean() { return of(Kind::clean); }
    static Command cleanDryRun(Output output = {}) {
        Command c = of(Kind::clean);
        c.dryRun = true;
        c.output = output;
        return c;
    }
    static Command help() { return of(Kind::help); }
    static Command help(Kind topic) {
        Command c = of(Kind::help);
        c.helpFor = topic;
        return c;
    }
    static Command version() { return of(Kind::version); }
};

struct ParseError {
    enum class Kind { unknownCommand, unexpectedArgument, invalidPID, missingPID, invalidPort };
    Kind kind = Kind::missingPID;
    std::string text;  // the offending word; empty for missingPID
    bool operator==(const ParseError&) const = default;
};

using ParseResult = std::variant<Command, ParseError>;

ParseResult parse(const std::vector<std::string>& args);
std::string message(const ParseError& error);
extern const std::string usage;
// The help of one command (list, clean or kill), for "vorlent COMMAND --help".
std::string commandHelp(Command::Kind kind);
// "vorlent X.Y.Z".
std::string versionText();

std::string listTable(const std::vector<ProcessItem>& items, const CwdMap& cwds,
                      const std::unordered_set<Pid>& protectedPIDs, int commandMax);

// The table as printed: columns are padded to their width on screen (East Asian wide
// characters and emoji take two columns, combining marks none), except BUCKET, whose padlock
// counts as the one character it is.
struct TableLayout {
    int commandMax = 0;  // cut COMMAND to this many columns (below 2: whole)
    // The terminal's width, 0 for none: COMMAND, then PROJECT and KIND, are cut with "…" so
    // that rows fit, as far as the header texts allow.
    int width = 0;
    bool headers = true;
};
std::string listTable(const std::vector<ProcessItem>& items, const CwdMap& cwds,
                      const std::unordered_set<Pid>& protectedPIDs, const TableLayout& layout);
// The table's AGE: "42s", "59m", "1h 0m", "1d 0h" (Formatting::wholeSeconds clamps).
std::string formatElapsed(double seconds);
// The table's RAM: "512 KB", "10 MB", "1.5 GB".
std::string formatRSS(std::int64_t kb);
// Shortens to exactly max user-perceived characters with "…" when longer (max >= 2).
std::string truncate(std::string_view text, int max);

}  // namespace vorlent::CLICommand
