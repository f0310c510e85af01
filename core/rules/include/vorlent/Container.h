#pragma once
// Docker containers as listed, their live figures, and the PIDs they own.

#include <optional>
#include <string>
#include <unordered_map>

#include "vorlent/ProcessItem.h"

namespace vorlent {

struct Container {
    std::string id;
    std::string name;
    std::string image;
    std::string status;
    std::string ports;
    std::optional<std::string> composeProject;
    bool operator==(const Container&) const = default;
};

struct ContainerStats {
    std::string cpu;
    std::string memory;
    bool operator==(const ContainerStats&) const = default;
};

// PID of each running container's main process (as the host sees it) to container name.
using ContainerOwners = std::unordered_map<Pid, std::string>;
using ContainerStatsMap = std::unordered_map<std::string, ContainerStats>;

// What asking Docker for the owners gave. unanswered: Docker was asked and did not answer in
// time, so which processes containers own is not known (owners is then empty, and no process
// may be taken for a container's).
struct ContainerOwnersAnswer {
    ContainerOwners owners;
    bool unanswered = false;
    bool operator==(const ContainerOwnersAnswer&) const = default;
};

}  // namespace vorlent
