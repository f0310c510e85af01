/*
 * Turns the tab-separated text that the Docker client prints for ps, stats and inspect into
 * values, without running anything itself. Each parser goes through the output line by line,
 * splits a line into fields by position, and drops a line that lacks a needed field instead of
 * failing the whole output. Owner lines also carry a start time, which the timestamp parser
 * reduces to UTC. The final check compares that time with the start of a local process to decide
 * whether a reported PID means the same process here.
 */
#include "vorlent/DockerOutput.h"
#include "vorlent/Parsing.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "vorlent/Text.h"

namespace vorlent::DockerOutput {
namespace {

using Parsing::forEachLine;

// Splits at every TAB, keeping empty fields.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            // The rest after the last TAB is a field even when empty, so "a\t\t" gives three
            // fields and an empty line gives one.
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

// The n ASCII digits at text[at] as a number; absent when they are not all there.
std::optional<int> digitsAt(std::string_view text, std::size_t at, std::size_t n) {
    // Near the end of the text substr would return fewer than n characters, and a shorter number
    // would pass for a whole one.
    if (text.size() < at + n) return std::nullopt;
    auto value = Parsing::unsignedDecimal<unsigned>(text.substr(at, n));
    if (!value) return std::nullopt;
    return static_cast<int>(*value);
}

}  // namespace

std::optional<Container> parseLine(std::string_view line) {
    auto f = fields(line);
    // psFormat puts five TABs in a line, so a container without a compose project still has six
    // fields, the last one empty.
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
        // Only the use is kept, not the limit: "12.5MiB / 7.6GiB" becomes "12.5MiB". Without the
        // separator the whole field stays.
        if (auto sep = memory.find(" / "); sep != std::string_view::npos)
            memory = memory.substr(0, sep);
        out[std::string(id)] = ContainerStats{std::string(Text::trimHorizontal(f[1])),
                                              std::string(Text::trimHorizontal(memory))};
    });
    return out;
}

std::vector<OwnerLine> parseOwnerLines(std::string_view output) {
    std::vector<OwnerLine> out;
    forEachLine(output, [&](std::string_view line) {
        auto f = fields(line);
        if (f.size() < 2) return;
        auto pid = parsePid(Text::trimHorizontal(f[0]));
        // Docker reports PID 0 for a container that is not running, so such a line owns no
        // process.
        if (!pid || *pid <= 0) return;
        auto name = Text::trimHorizontal(f[1]);
        while (!name.empty() && name.front() == '/') name.remove_prefix(1);
        if (name.empty()) return;
        OwnerLine owner{*pid, std::string(name), std::nullopt};
        // An unreadable time does not drop the line: parseContainerOwners needs no time, while
        // isContainersProcess refuses a line without one.
        if (f.size() > 2) owner.startedAt = parseTimestamp(Text::trimHorizontal(f[2]));
        out.push_back(std::move(owner));
    });
    return out;
}

ContainerOwners parseContainerOwners(std::string_view output) {
    ContainerOwners out;
    for (auto& line : parseOwnerLines(output)) out[line.pid] = std::move(line.name);
    return out;
}

std::optional<std::chrono::system_clock::time_point> parseTimestamp(std::string_view text) {
    using namespace std::chrono;
    // YYYY-MM-DDTHH:MM:SS (or a space for the T), an optional fraction, then the zone.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' ||
        text[16] != ':')
        return std::nullopt;
    auto y = digitsAt(text, 0, 4), mo = digitsAt(text, 5, 2), d = digitsAt(text, 8, 2);
    auto h = digitsAt(text, 11, 2), mi = digitsAt(text, 14, 2), sec = digitsAt(text, 17, 2);
    // Second 60 is let through for a leap second; the sum below carries it into the next minute.
    if (!y || !mo || !d || !h || !mi || !sec || *h > 23 || *mi > 59 || *sec > 60)
        return std::nullopt;
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                              day{static_cast<unsigned>(*d)}};
    // The clock counts nanoseconds, which reach only from 1678 to 2262; a container that never
    // started reads "0001-01-01T00:00:00Z". Neither is a start a process could have had.
    if (!date.ok() || *y < 1970 || *y > 2200) return std::nullopt;
    std::size_t at = 19;
    nanoseconds fraction{0};
    if (at < text.size() && text[at] == '.') {
        std::size_t digits = 0;
        std::int64_t value = 0;
        // Digits past the ninth are consumed but not added, so the fraction is cut to nanoseconds
        // and the index still ends at the zone.
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
            if (digits < 9) value = value * 10 + (text[at] - '0');
        if (digits == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".5" gives value 5 with one digit, and eight
        // multiplications make it 500000000.
        for (std::size_t k = std::min<std::size_t>(digits, 9); k < 9; ++k) value *= 10;
        fraction = nanoseconds(value);
    }
    minutes offset{0};
    std::string_view zone = text.substr(at);
    if (zone != "Z" && zone != "z") {
        // RFC 3339 writes "+02:00"; Go's default form " +0200", perhaps with the zone's name
        // after it (" +0200 CEST"), as Podman's inspect prints it.
        const bool goForm = zone.starts_with(' ');
        if (goForm) {
            zone.remove_prefix(1);
            if (const auto space = zone.find(' '); space != std::string_view::npos) {
                const auto name = zone.substr(space + 1);
                if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
                        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                    }))
                    return std::nullopt;
                zone = zone.substr(0, space);
            }
        }
        // With its space removed, the Go form "+0200" has its minutes at index 3 and a length of
        // 5; "+02:00" has them at 4 and a length of 6. A missing zone fails the length test.
        const std::size_t minutesAt = goForm ? 3 : 4;
        if (zone.size() != minutesAt + 2 || (zone[0] != '+' && zone[0] != '-') ||
            (!goForm && zone[3] != ':'))
            return std::nullopt;
        auto oh = digitsAt(zone, 1, 2), om = digitsAt(zone, minutesAt, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offset = hours(*oh) + minutes(*om);
        // The sign covers hours and minutes together: "-05:30" is -330 minutes.
        if (zone[0] == '-') offset = -offset;
    }
    // The offset is subtracted to reach UTC: 12:00 at "+02:00" is 10:00 UTC.
    const auto local = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*sec) + fraction;
    return time_point_cast<system_clock::duration>(local - offset);
}

bool isContainersProcess(const OwnerLine& line, std::optional<int> depthBelowOurs,
                         std::optional<std::chrono::system_clock::time_point> processStart) {
    if (!depthBelowOurs || *depthBelowOurs < 0 || *depthBelowOurs > 1) return false;
    if (!line.startedAt || !processStart) return false;
    // The earlier time is taken from the later, so the process may have started on either side of
    // the recorded time; a gap of exactly startTolerance still passes.
    const auto apart = *processStart > *line.startedAt ? *processStart - *line.startedAt
                                                       : *line.startedAt - *processStart;
    return apart <= startTolerance;
}

}  // namespace vorlent::DockerOutput
