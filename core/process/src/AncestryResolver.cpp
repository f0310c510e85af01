/*
 * Turns ps lines of PID, parent PID and command into a table, then climbs that table to name a
 * process's ancestors, nearest first. parseTable keeps the lines that parseLine accepts, their
 * commands already shortened by compactLabel, so ancestorChain just looks labels up. Nothing is
 * remembered between calls.
 */
#include "vorlent/AncestryResolver.h"

#include "vorlent/Parsing.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "vorlent/Text.h"

namespace vorlent::AncestryResolver {
namespace {

bool isSeparator(char c) {
    return c == ' ' || c == '\t';
}

std::optional<Pid> parsePid(std::string_view text) {
    return Parsing::signedDecimal<Pid>(text);
}

}  // namespace

// A line that does not parse is skipped without a sign, and a PID listed twice keeps its later
// line.
ProcessTable parseTable(std::string_view psOutput) {
    ProcessTable table;
    Parsing::forEachLine(psOutput, [&](std::string_view line) {
        if (auto entry = parseLine(line))
            table.insert_or_assign(entry->first, std::move(entry->second));
    });
    return table;
}

std::optional<std::pair<Pid, ProcessNode>> parseLine(std::string_view line) {
    std::string_view fields[2];
    std::size_t pos = 0;
    for (auto& field : fields) {
        while (pos < line.size() && isSeparator(line[pos])) ++pos;
        if (pos == line.size()) return std::nullopt;
        std::size_t end = pos;
        while (end < line.size() && !isSeparator(line[end])) ++end;
        if (end == line.size()) return std::nullopt;
        field = line.substr(pos, end - pos);
        pos = end;
    }
    // The command is the whole rest of the line, so "12 1 /opt/my app" keeps its space and is
    // labelled "my app".
    const std::string_view command = Text::trimSpacesAndTabs(line.substr(pos));
    if (command.empty()) return std::nullopt;
    const auto pid = parsePid(fields[0]);
    const auto ppid = parsePid(fields[1]);
    if (!pid || !ppid) return std::nullopt;
    return std::pair{*pid, ProcessNode{*ppid, compactLabel(command)}};
}

// "/usr/bin/bash" becomes "bash" and "/opt/tool/" becomes "tool"; "/" is empty once stripped and
// comes back whole.
std::string compactLabel(std::string_view text) {
    std::string_view path = text;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty()) return std::string(text);
    return std::string(last);
}

std::vector<std::string> ancestorChain(Pid ppid, const ProcessTable& table) {
    std::vector<std::string> chain;
    if (ppid < 1) return chain;
    std::unordered_set<Pid> visited;
    Pid current = ppid;
    for (;;) {
        // A PID met twice means the parents form a loop: 5 under 7 under 5 gives two labels and
        // ends here.
        if (!visited.insert(current).second) break;
        const auto node = table.find(current);
        if (node == table.end()) break;
        chain.push_back(node->second.label);
        if (node->second.ppid < 1) break;
        current = node->second.ppid;
    }
    return chain;
}

}  // namespace vorlent::AncestryResolver
