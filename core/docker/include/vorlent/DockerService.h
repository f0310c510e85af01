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

// Where the client is looked for, in order. Whoever runs Docker holds one and passes it (the
// engine's backends, the CLI), so the scan that finds a container's owner and the kill that
// stops the container ask the same client; tests hold one that names a stand-in.
struct Client {
    std::vector<std::string> candidatePaths = defaultCandidatePaths();
    bool operator==(const Client&) const = default;
};

// The first trusted candidate, with its links resolved: the very file that was vetted,
// which is what gets run. Checked anew on every call.
std::optional<std::string> cliPath(const Client& client = {});
bool isTrustedExecutable(const std::string& path);
// Owner root or the current user, and not writable by others.
bool isTrustedOwnership(std::uint32_t ownerUID, std::uint16_t permissions,
                        std::uint32_t currentUID);
bool isInstalled(const Client& client = {});

// Each runs cliPath(client), and nothing when there is none.
Shell::Result run(const std::vector<std::string>& args, const Client& client = {});
std::vector<Container> listContainers(const Client& client = {});
ContainerStatsMap containerStats(const Client& client = {});
// The running containers' main processes, as they are here: a PID the daemon reports counts
// only when DockerOutput::isContainersProcess holds for what /proc shows under it. Both runs
// (ps, inspect) share a deadline of 2 s; past it the answer is unanswered. Empty, without
// running the client, when daemonIsUnreachable(cliPath(client)).
ContainerOwnersAnswer containerOwners(const Client& client = {});

// True only when the client surely cannot reach a daemon, so that running it would cost a
// scan tens of milliseconds for nothing: a native client (an ELF binary; a script such as a
// podman wrapper needs no daemon) with neither DOCKER_HOST nor DOCKER_CONTEXT set, no current
// context other than "default" in its config.json ($DOCKER_CONFIG, else ~/.docker), and no
// socket at /var/run/docker.sock or $XDG_RUNTIME_DIR/docker.sock.
bool daemonIsUnreachable(const std::string& client);

}  // namespace vorlent::DockerService
