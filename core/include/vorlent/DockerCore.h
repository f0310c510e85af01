/*
 * Tab-separated column layouts for three Docker client queries, with functions that turn the text
 * back into records.
 */
#pragma once
// Docker client output templates and their parsers. Pure.

#include <optional>
#include <string_view>
#include <vector>

#include "vorlent/Container.h"

namespace vorlent::DockerCore {

// Outside a Compose project the label prints empty, leaving a trailing tab.
inline constexpr std::string_view psFormat =
    "{{.ID}}\t{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Ports}}\t{{.Label "
    "\"com.docker.compose.project\"}}";
// Docker reports PID 0 for a stopped container, and inspect names start with a slash.
inline constexpr std::string_view inspectOwnerFormat = "{{.State.Pid}}\t{{.Name}}";
inline constexpr std::string_view statsFormat = "{{.ID}}\t{{.CPUPerc}}\t{{.MemUsage}}";

std::optional<Container> parseLine(std::string_view line);
std::vector<Container> parsePS(std::string_view output);
ContainerStatsMap parseStats(std::string_view output);
ContainerOwners parseContainerOwners(std::string_view output);

}  // namespace vorlent::DockerCore
