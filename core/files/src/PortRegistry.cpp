/*
 * Turns lsof-style listener text into a map from PID to listening ports, and narrows such a map to
 * the ports that count as registered. Those are a built-in set plus the integers in the user's
 * ports.json. parseListeners keeps each valid port, so its map can be filtered afterwards by
 * listeningPorts or cut down to chosen PIDs by listeningPortsOf, while parseListenerLine parses
 * and filters a single line. No set is cached: currentPorts reads the user's file again on each
 * call.
 */
#include "vorlent/PortRegistry.h"
#include "vorlent/Parsing.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "vorlent/Paths.h"
#include "vorlent/SafeFile.h"

namespace vorlent::PortRegistry {

namespace {

template <typename Int>
std::optional<Int> parseWhole(std::string_view text) {
    return Parsing::signedDecimal<Int>(text);
}

// Pieces of the line between runs of spaces (only the space character separates).
std::vector<std::string_view> splitAtSpaces(std::string_view line) {
    std::vector<std::string_view> pieces;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        // Trailing spaces leave an empty last piece, which is dropped here.
        if (i > start) pieces.push_back(line.substr(start, i - start));
    }
    return pieces;
}

// PID and port of a listener line, whatever the port, as long as it is one a socket can have.
std::optional<std::pair<Pid, std::int64_t>> pidAndPort(std::string_view line);

}  // namespace

PortSet registeredPorts() {
    return {3001, 3002, 3003, 4000, 4002, 4321, 5120, 5173, 5181, 5182, 5183, 5184, 5185,
            5188, 5501, 5899, 8000, 8001, 8003, 8004, 8005, 8006, 8007, 8011, 8899};
}

std::filesystem::path userPortsFile() {
    return Paths::appDataDirectory() / "ports.json";
}

// All or nothing: one bad value discards the whole user file, including ports already merged from
// it. With {"web":[3000],"db":["x"]} the result is the built-in set without 3000. Labels play no
// part in the result.
PortSet mergedPorts(const PortSet& builtIn, const std::optional<std::string>& userJSON) {
    if (!userJSON) return builtIn;
    using nlohmann::json;
    auto decoded = SafeFile::parseJSON(*userJSON);
    if (decoded.failed() || !decoded.value.is_object()) return builtIn;
    const json& parsed = decoded.value;
    PortSet merged = builtIn;
    for (const auto& [label, ports] : parsed.items()) {
        if (!ports.is_array()) return builtIn;
        for (const json& port : ports) {
            if (port.is_number_unsigned()) {
                auto value = port.get<std::uint64_t>();
                // A larger value would turn negative in the cast below.
                if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return builtIn;
                merged.insert(static_cast<std::int64_t>(value));
            } else if (port.is_number_integer()) {
                // Negative integers land here and are kept; a fraction such as 3000.5 falls
                // through to the refusal.
                merged.insert(port.get<std::int64_t>());
            } else {
                return builtIn;
            }
        }
    }
    return merged;
}

PortSet currentPorts() {
    return mergedPorts(registeredPorts(), Paths::readFile(userPortsFile()));
}

ListeningMap listeningPorts(const ListeningMap& listeners, const std::optional<PortSet>& ports) {
    // Settled once before the loop, so one call filters against one set and reads the file at most
    // once.
    const PortSet registered = ports ? *ports : currentPorts();
    ListeningMap map;
    for (const auto& [pid, held] : listeners) {
        for (auto port : held)
            if (registered.contains(port)) map[pid].insert(port);
    }
    return map;
}

// Applies no registered-port filter. PIDs without ports are left out, and a PID listed twice is
// inserted once.
ListeningMap listeningPortsOf(const std::vector<Pid>& pids, const ListeningMap& listeners) {
    ListeningMap map;
    for (Pid pid : pids) {
        if (auto it = listeners.find(pid); it != listeners.end() && !it->second.empty())
            map.insert(*it);
    }
    return map;
}

ListeningMap parseListeners(std::string_view lsofOutput) {
    ListeningMap map;
    Parsing::forEachLine(lsofOutput, [&](std::string_view line) {
        if (auto hit = pidAndPort(line)) map[hit->first].insert(hit->second);
    });
    return map;
}

std::optional<std::pair<Pid, std::int64_t>> parseListenerLine(std::string_view line,
                                                              const std::optional<PortSet>& ports) {
    auto hit = pidAndPort(line);
    if (!hit) return std::nullopt;
    // Without a given set this reads the user's file for each parsed line, so pass one when
    // handling many lines.
    bool registered = ports ? ports->contains(hit->second) : currentPorts().contains(hit->second);
    if (!registered) return std::nullopt;
    return hit;
}

namespace {

std::optional<std::pair<Pid, std::int64_t>> pidAndPort(std::string_view line) {
    auto pieces = splitAtSpaces(line);
    // lsof prints nine columns up to NAME, with the PID second. "node 4242 me 23u IPv4 0x1 0t0 TCP
    // *:5173 (LISTEN)" gives 4242 and 5173.
    if (pieces.size() < 9) return std::nullopt;
    auto pid = parseWhole<Pid>(pieces[1]);
    if (!pid) return std::nullopt;
    std::string_view address = pieces[8];
    // The last colon is the one before the port: an IPv6 address has others, as in [::1]:3000.
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == address.size()) return std::nullopt;
    auto port = parseWhole<std::int64_t>(address.substr(colon + 1));
    // A user's ports file may name any integer; a line that claims 70000 matches none of them.
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    return std::pair{*pid, *port};
}

}  // namespace

}  // namespace vorlent::PortRegistry
