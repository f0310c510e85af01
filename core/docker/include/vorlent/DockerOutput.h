#pragma once
// Docker client output templates and their parsers. Pure.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlent/Container.h"

namespace vorlent::DockerOutput {

inline constexpr std::string_view psFormat =
    "{{.ID}}\t{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Ports}}\t{{.Label "
    "\"com.docker.compose.project\"}}";
inline constexpr std::string_view inspectOwnerFormat =
    "{{.State.Pid}}\t{{.Name}}\t{{.State.StartedAt}}";
inline constexpr std::string_view statsFormat = "{{.ID}}\t{{.CPUPerc}}\t{{.MemUsage}}";

std::optional<Container> parseLine(std::string_view line);
std::vector<Container> parsePS(std::string_view output);
ContainerStatsMap parseStats(std::string_view output);

// One line of the owners' inspect: a container's main PID, as the daemon numbers it, its name
// and when the daemon says it started (absent when that does not read as a time).
struct OwnerLine {
    Pid pid = 0;
    std::string name;
    std::optional<std::chrono::system_clock::time_point> startedAt;
    bool operator==(const OwnerLine&) const = default;
};
// Lines with a PID above 0 and a name, in order.
std::vector<OwnerLine> parseOwnerLines(std::string_view output);
// Every PID's name (the last line wins).
ContainerOwners parseContainerOwners(std::string_view output);
// A time as Docker prints it (RFC 3339: "2024-05-01T10:00:00.123456789Z", or with an offset)
// or as Go does by default ("2024-05-01 10:00:00.5 +0000 UTC", Podman).
std::optional<std::chrono::system_clock::time_point> parseTimestamp(std::string_view text);

// How far the start of the process under a daemon's PID may lie from the container's start:
// the runtime creates the process shortly before the daemon records the start.
inline constexpr std::chrono::seconds startTolerance{5};
// Whether the process under an owner line's PID here is the container's. The daemon numbers
// PIDs in its own namespace, which need not be ours (a dev container talking to the host's
// daemon): the PID counts only for a process in our PID namespace or one just below it (a
// container's own; depthBelowOurs) whose start lies within startTolerance of the daemon's.
// Unknown facts fail the check.
bool isContainersProcess(const OwnerLine& line, std::optional<int> depthBelowOurs,
                         std::optional<std::chrono::system_clock::time_point> processStart);

}  // namespace vorlent::DockerOutput
