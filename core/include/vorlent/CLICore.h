#pragma once
// The command model, parser, messages, usage and list table of the `vorlent` command.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "vorlent/CwdResolver.h"
#include "vorlent/ProcessItem.h"

namespace vorlent::CLICore {

struct Command {
    enum class Kind { list, kill, clean, help };
    Kind kind = Kind::help;
    bool safeOnly = false;  // list
    Pid pid = 0;            // kill
    bool operator==(const Command&) const = default;

    static Command list(bool safeOnly) { return {Kind::list, safeOnly, 0}; }
    static Command kill(Pid pid) { return {Kind::kill, false, pid}; }
    static Command clean() { return {Kind::clean, false, 0}; }
    static Command help() { return {Kind::help, false, 0}; }
};

struct ParseError {
    enum class Kind { unknownCommand, unexpectedArgument, invalidPID, missingPID };
    Kind kind = Kind::missingPID;
    std::string text;  // the offending word; empty for missingPID
    bool operator==(const ParseError&) const = default;
};

using ParseResult = std::variant<Command, ParseError>;

ParseResult parse(const std::vector<std::string>& args);
std::string message(const ParseError& error);
extern const std::string usage;

std::string listTable(const std::vector<ProcessItem>& items, const CwdMap& cwds,
                      const std::unordered_set<Pid>& protectedPIDs, int commandMax);
// The table's AGE: "42s", "59m", "1h 0m", "1d 0h" (Formatting::wholeSeconds clamps).
std::string formatElapsed(double seconds);
// The table's RAM: "512 KB", "10 MB", "1.5 GB".
std::string formatRSS(std::int64_t kb);
// Shortens to exactly max user-perceived characters with "…" when longer (max >= 2).
std::string truncate(std::string_view text, int max);

}  // namespace vorlent::CLICore
