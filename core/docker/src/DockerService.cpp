#include "vorlent/DockerService.h"
#include "vorlent/Parsing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "vorlent/DockerOutput.h"
#include "vorlent/Paths.h"
#include "vorlent/ProcNamespace.h"
#include "vorlent/UniqueFd.h"

namespace vorlent::DockerService {
namespace {

using namespace std::chrono_literals;

// Reads answer quickly; stop, restart and rm wait for the container's own stop timeout
// (10 s by default) before they return.
constexpr auto readDeadline = 15s;
constexpr auto changeDeadline = 30s;
// Every clean and kill waits for the owners before it signals anything: a daemon that hangs
// must not hold them up for long.
constexpr auto ownersDeadline = 2s;

std::chrono::milliseconds deadlineFor(const std::vector<std::string>& args) {
    if (args.empty()) return readDeadline;
    const std::string& verb = args.front();
    if (verb == "stop" || verb == "restart" || verb == "rm") return changeDeadline;
    return readDeadline;
}

// The path with every link resolved, or absent when it cannot be.
std::optional<std::string> resolved(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

// The link target of an executable path when that target passes the trust rule. The target
// is both what is vetted and what is run, so swapping a link after the check cannot
// redirect the run.
std::optional<std::string> vetted(const std::string& path) {
    if (path.empty() || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
    auto target = resolved(path);
    if (!target) return std::nullopt;
    struct stat st {};
    if (::stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (!isTrustedOwnership(st.st_uid, static_cast<std::uint16_t>(st.st_mode & 0xFFFF), ::getuid()))
        return std::nullopt;
    return target;
}

}  // namespace

std::vector<std::string> defaultCandidatePaths() {
    return {"/usr/local/bin/docker", "/usr/bin/docker"};
}

bool isTrustedOwnership(std::uint32_t ownerUID, std::uint16_t permissions,
                        std::uint32_t currentUID) {
    bool ownerOK = ownerUID == 0 || ownerUID == currentUID;
    return ownerOK && (permissions & 0002) == 0;
}

bool isTrustedExecutable(const std::string& path) {
    return vetted(path).has_value();
}

std::optional<std::string> cliPath(const Client& client) {
    for (const auto& candidate : client.candidatePaths) {
        if (auto target = vetted(candidate)) return target;
    }
    return std::nullopt;
}

bool isInstalled(const Client& client) {
    return cliPath(client).has_value();
}

Shell::Result run(const std::vector<std::string>& args, const Client& client) {
    auto path = cliPath(client);
    if (!path) return Shell::Result{{}, "docker is not installed"};
    return Shell::run(*path, args, deadlineFor(args));
}

std::vector<Container> listContainers(const Client& client) {
    auto result = run({"ps", "--format", std::string(DockerOutput::psFormat)}, client);
    if (result.failed()) return {};
    return DockerOutput::parsePS(result.value);
}

ContainerStatsMap containerStats(const Client& client) {
    auto result =
        run({"stats", "--no-stream", "--format", std::string(DockerOutput::statsFormat)}, client);
    if (result.failed()) return {};
    return DockerOutput::parseStats(result.value);
}

bool daemonIsUnreachable(const std::string& client) {
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    if (set("DOCKER_HOST") || set("DOCKER_CONTEXT")) return false;

    char magic[4] = {};
    // Non-blocking: a FIFO planted at the client's path must not hold the check up.
    UniqueFd fd(::open(client.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    const bool elf = ::read(fd.get(), magic, sizeof magic) == 4 &&
                     std::string_view(magic, 4) == std::string_view(
                                                       "\x7f"
                                                       "ELF",
                                                       4);
    if (!elf) return false;

    const char* configDir = std::getenv("DOCKER_CONFIG");
    const std::filesystem::path config =
        configDir && *configDir
            ? std::filesystem::path(configDir) / "config.json"
            : std::filesystem::path(Paths::homeDirectory()) / ".docker" / "config.json";
    if (auto text = Paths::readFile(config)) {
        auto parsed = nlohmann::json::parse(*text, nullptr, false);
        // A config the client may read differently than we do: let it try.
        if (parsed.is_discarded() || !parsed.is_object()) return false;
        if (auto it = parsed.find("currentContext"); it != parsed.end()) {
            if (!it->is_string()) return false;
            const auto name = it->get<std::string>();
            if (!name.empty() && name != "default") return false;
        }
    }

    auto socketAt = [](const std::filesystem::path& path) {
        struct stat st {};
        // A link or anything else there: the client will find out itself.
        return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
    };
    if (socketAt("/var/run/docker.sock")) return false;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        if (socketAt(std::filesystem::path(runtime) / "docker.sock")) return false;
    }
    return true;
}

ContainerOwnersAnswer containerOwners(const Client& client) {
    auto path = cliPath(client);
    if (!path || daemonIsUnreachable(*path)) return {};
    // Both runs share one deadline. A run that failed once it had passed was cut off: Docker
    // did not answer, which is not the same as no container running.
    const auto deadline = std::chrono::steady_clock::now() + ownersDeadline;
    ContainerOwnersAnswer answer;
    auto runBefore = [&](const std::vector<std::string>& args) {
        const auto start = std::chrono::steady_clock::now();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start);
        Shell::Result result{{}, "docker did not finish in time"};
        if (left.count() > 0) result = Shell::run(*path, args, left);
        // Shell stops at its deadline to the millisecond, which may fall a hair before ours.
        if (result.failed() && std::chrono::steady_clock::now() - start >= left - 20ms)
            answer.unanswered = true;
        return result;
    };
    auto ids = runBefore({"ps", "-q"});
    if (ids.failed()) return answer;
    std::vector<std::string> args{"inspect", "--format",
                                  std::string(DockerOutput::inspectOwnerFormat)};
    std::size_t before = args.size();
    Parsing::forEachLine(ids.value, [&](std::string_view id) { args.emplace_back(id); });
    if (args.size() == before) return answer;
    auto result = runBefore(args);
    if (result.failed()) return answer;
    // The daemon's PIDs are its own namespace's: a PID whose process here is not the one it
    // started is no owner, and stopping its "container" would leave that process running.
    for (auto& line : DockerOutput::parseOwnerLines(result.value)) {
        if (DockerOutput::isContainersProcess(line, ProcNamespace::depthBelowOurs(line.pid),
                                              ProcNamespace::wallClockStart(line.pid)))
            answer.owners[line.pid] = std::move(line.name);
    }
    return answer;
}

}  // namespace vorlent::DockerService
