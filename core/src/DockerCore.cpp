/*
 * Turns tab-separated container listings into container records and into tables keyed by container
 * id or PID. The three parsers of whole outputs go line by line, split each line at its tabs and
 * skip a line with too few fields or no usable key, so a bad line does not cost the others. Fields
 * beyond the expected ones are ignored. No command is run here: callers pass the text in, and the
 * results hold their own copies of it.
 */
#include "vorlent/DockerCore.h"
#include "vorlent/Parsing.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "vorlent/Text.h"

namespace vorlent::DockerCore {
namespace {

using Parsing::forEachLine;

// Splits at every TAB, keeping empty fields.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto tab = line.find('\t', start);
        // What follows the last TAB is a field too, so "a\t\tb" gives "a", "" and "b", and an
        // empty line gives one empty field.
        if (tab == std::string_view::npos) {
            out.push_back(line.substr(start));
            return out;
        }
        out.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

std::optional<Pid> parsePid(std::string_view text) {
    return Parsing::signedDecimal<Pid>(text);
}

}  // namespace

std::optional<Container> parseLine(std::string_view line) {
    auto f = fields(line);
    if (f.size() < 6) return std::nullopt;
    auto id = Text::trimHorizontal(f[0]);
    if (id.empty()) return std::nullopt;
    // A blank project field leaves composeProject unset instead of set to an empty string.
    auto project = Text::trimHorizontal(f[5]);
    Container c;
    c.id = std::string(id);
    c.name = std::string(f[1]);
    c.image = std::string(f[2]);
    c.status = std::string(f[3]);
    c.ports = std::string(f[4]);
    if (!project.empty()) c.composeProject = std::string(project);
    return c;
}

std::vector<Container> parsePS(std::string_view output) {
    std::vector<Container> out;
    forEachLine(output, [&](std::string_view line) {
        if (auto c = parseLine(line)) out.push_back(std::move(*c));
    });
    return out;
}

ContainerStatsMap parseStats(std::string_view output) {
    ContainerStatsMap out;
    forEachLine(output, [&](std::string_view line) {
        auto f = fields(line);
        if (f.size() < 3) return;
        auto id = Text::trimHorizontal(f[0]);
        if (id.empty()) return;
        std::string_view memory = f[2];
        // "12MiB / 2GiB" keeps "12MiB"; without the separator the whole field stays.
        if (auto sep = memory.find(" / "); sep != std::string_view::npos)
            memory = memory.substr(0, sep);
        // An id listed twice keeps the values of its last line.
        out[std::string(id)] = ContainerStats{std::string(Text::trimHorizontal(f[1])),
                                              std::string(Text::trimHorizontal(memory))};
    });
    return out;
}

ContainerOwners parseContainerOwners(std::string_view output) {
    ContainerOwners out;
    forEachLine(output, [&](std::string_view line) {
        auto f = fields(line);
        if (f.size() < 2) return;
        auto pid = parsePid(Text::trimHorizontal(f[0]));
        if (!pid || *pid == 0) return;
        // "/web" is stored as "web"; a name made only of slashes ends up empty and is skipped.
        auto name = Text::trimHorizontal(f[1]);
        while (!name.empty() && name.front() == '/') name.remove_prefix(1);
        if (name.empty()) return;
        out[*pid] = std::string(name);
    });
    return out;
}

}  // namespace vorlent::DockerCore
