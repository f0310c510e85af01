#include "vorlent/DockerCore.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "vorlent/Text.h"

namespace vorlent::DockerCore {
namespace {

template <typename F>
void forEachLine(std::string_view output, F&& f) {
    std::size_t start = 0;
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(start, end - start);
        if (!line.empty()) f(line);
        start = end + 1;
    }
}

// Splits at every TAB, keeping empty fields.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            out.push_back(line.substr(start));
            return out;
        }
        out.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

// An optional sign, then digits only, within the signed 32-bit range.
std::optional<Pid> parsePid(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc{} || end != text.data() + text.size() || magnitude < 0) return std::nullopt;
    std::int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<Pid>(value);
}

}  // namespace

std::optional<Container> parseLine(std::string_view line) {
    auto f = fields(line);
    if (f.size() < 6) return std::nullopt;
    auto id = Text::trimHorizontal(f[0]);
    if (id.empty()) return std::nullopt;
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
        if (auto sep = memory.find(" / "); sep != std::string_view::npos)
            memory = memory.substr(0, sep);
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
        auto name = Text::trimHorizontal(f[1]);
        while (!name.empty() && name.front() == '/') name.remove_prefix(1);
        if (name.empty()) return;
        out[*pid] = std::string(name);
    });
    return out;
}

}  // namespace vorlent::DockerCore
