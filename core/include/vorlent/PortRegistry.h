#pragma once
// Registered development ports and which processes listen on them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorlent/ProcessItem.h"

namespace vorlent {

using PortSet = std::set<std::int64_t>;
using ListeningMap = std::map<Pid, PortSet>;

namespace PortRegistry {
PortSet registeredPorts();
// $XDG_DATA_HOME/Vorlent/ports.json
std::filesystem::path userPortsFile();
// builtIn plus every integer of a {"label": [ports]} object; builtIn on any decoding failure.
PortSet mergedPorts(const PortSet& builtIn, const std::optional<std::string>& userJSON);
// builtIn merged with the user ports file, read afresh.
PortSet currentPorts();
ListeningMap listeningPorts(const std::optional<std::string>& lsofOutput = std::nullopt);
std::unordered_set<Pid> listeningPIDs(const std::optional<std::string>& lsofOutput = std::nullopt);
// Every TCP port (registered or not) on which each of these PIDs listens, from the output of
// `lsof -a -p PIDS -nP -iTCP -sTCP:LISTEN` (absent: read it for these PIDs). Lines of other
// PIDs are left out.
ListeningMap listeningPortsOf(const std::vector<Pid>& pids,
                              const std::optional<std::string>& lsofOutput = std::nullopt);
// One line of `lsof -nPi -sTCP:LISTEN`; ports absent means currentPorts().
std::optional<std::pair<Pid, std::int64_t>> parseListenerLine(
    std::string_view line, const std::optional<PortSet>& ports = std::nullopt);
std::optional<Pid> parsePIDAndPort(std::string_view line,
                                   const std::optional<PortSet>& ports = std::nullopt);
}  // namespace PortRegistry

}  // namespace vorlent
