#pragma once
// Finding a trusted Docker client and running it (blocking layer; call off the UI thread,
// except cliPath(), which is cheap).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorlent/Container.h"
#include "vorlent/Shell.h"

namespace vorlent::DockerService {

// /usr/local/bin/docker, then /usr/bin/docker.
std::vector<std::string> defaultCandidatePaths();
// The candidates in use by this process (tests point them at a fake client).
std::vector<std::string> candidatePaths();
void setCandidatePaths(std::vector<std::string> paths);

// The first trusted candidate, with its links resolved: the very file that was vetted,
// which is what gets run. Checked anew on every call.
std::optional<std::string> cliPath();
bool isTrustedExecutable(const std::string& path);
// Owner root or the current user, and not writable by others.
bool isTrustedOwnership(std::uint32_t ownerUID, std::uint16_t permissions,
                        std::uint32_t currentUID);
bool isInstalled();

Shell::Result run(const std::vector<std::string>& args);
std::vector<Container> listContainers();
ContainerStatsMap containerStats();
// Empty, without running the client, when daemonIsUnreachable(cliPath()).
ContainerOwners containerOwners();

// True only when the client surely cannot reach a daemon, so that running it would cost a
// scan tens of milliseconds for nothing: a native client (an ELF binary; a script such as a
// podman wrapper needs no daemon) with neither DOCKER_HOST nor DOCKER_CONTEXT set, no current
// context other than "default" in its config.json ($DOCKER_CONFIG, else ~/.docker), and no
// socket at /var/run/docker.sock or $XDG_RUNTIME_DIR/docker.sock.
bool daemonIsUnreachable(const std::string& client);

}  // namespace vorlent::DockerService
