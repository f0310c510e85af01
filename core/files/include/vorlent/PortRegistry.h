#pragma once
// Registered development ports and which processes listen on them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlent/Listening.h"
#include "vorlent/ProcessItem.h"

namespace vorlent {

namespace PortRegistry {
PortSet registeredPorts();
// $XDG_DATA_HOME/Vorlent/ports.json
std::filesystem::path userPortsFile();
// builtIn plus every integer of a {"label": [ports]} object; builtIn on any decoding failure.
PortSet mergedPorts(const PortSet& builtIn, const std::optional<std::string>& userJSON);
// builtIn merged with the user ports file, read afresh.
PortSet currentPorts();
// The listeners on registered ports (ports absent means currentPorts()); other ports are
// left out, and so are processes left with none.
ListeningMap listeningPorts(const ListeningMap& listeners,
                            const std::optional<PortSet>& ports = std::nullopt);
// Every TCP port (registered or not) on which each of these PIDs listens; entries of other
// PIDs are left out.
ListeningMap listeningPortsOf(const std::vector<Pid>& pids, const ListeningMap& listeners);
// Every listener line of lsof's table to PID -> ports, whatever the port.
ListeningMap parseListeners(std::string_view lsofOutput);
// One line of `lsof -nPi -sTCP:LISTEN`; ports absent means currentPorts().
std::optional<std::pair<Pid, std::int64_t>> parseListenerLine(
    std::string_view line, const std::optional<PortSet>& ports = std::nullopt);
}  // namespace PortRegistry

}  // namespace vorlent
