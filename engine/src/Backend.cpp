#include "vorlent/engine/Backend.h"

#include "vorlent/DockerService.h"

namespace vorlent {

ScanBackend ScanBackend::real() {
    ScanBackend b;
    b.listeningPorts = [] { return ListeningMap{}; };
    b.containerOwners = [] { return DockerService::containerOwners(); };
    b.enumerate = ScanRun::enumerateSystem;
    b.processCwds = [](const std::vector<Pid>& pids, const std::string& home) {
        return CwdResolver::processCwds(pids, std::nullopt, home);
    };
    b.processTable = [] { return AncestryResolver::processTable(); };
    b.openFiles = [](Pid pid, const std::string& home, std::int64_t cap) {
        return OpenFilesResolver::openFiles(pid, std::nullopt, home, cap);
    };
    return b;
}

KillFunction realKill() {
    return [](const std::vector<ProcessItem>& items, const ContainerOwners& owners) {
        return KillCore::killAll(items, owners);
    };
}

DockerBackend DockerBackend::real() {
    DockerBackend b;
    b.cliPath = [] { return DockerService::cliPath(); };
    b.listContainers = [] { return DockerService::listContainers(); };
    b.containerStats = [] { return DockerService::containerStats(); };
    b.run = [](const std::vector<std::string>& args) { return DockerService::run(args); };
    return b;
}

}  // namespace vorlent
