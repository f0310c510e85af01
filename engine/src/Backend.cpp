#include "vorlent/engine/Backend.h"

#include <memory>

#include "vorlent/DockerService.h"
#include "vorlent/ProcReader.h"
#include "vorlent/ProcessSource.h"

namespace vorlent {

ScanBackend ScanBackend::real() {
    ScanBackend b;
    // What the reads remember (recent CPU use, the latest listing, where sockets were found)
    // lives as long as the backend's closures.
    auto reader = std::make_shared<ProcReader::Reader>();
    b.listeningPorts = [] { return ListeningMap{}; };
    b.containerOwners = [] { return DockerService::containerOwners(); };
    b.enumerate = [reader](const ScanRun::Inputs& in, const ScanCore::PidSet& registeredPIDs) {
        return ScanRun::enumerateSystem(*reader, in, registeredPIDs);
    };
    // Working directories, the table and open files are details: a read that failed shows
    // none of them, as one that found nothing does (the details block has no state for "could
    // not be read").
    b.processCwds = [](const std::vector<Pid>& pids, const std::string& home) {
        return CwdResolver::processCwds(pids, ProcessSource::cwds(pids).value, home);
    };
    b.processTable = [reader] { return ProcessSource::processTable(*reader).value; };
    b.openFiles = [](Pid pid, const std::string& home, std::int64_t cap) {
        return OpenFilesResolver::openFiles(ProcessSource::openFiles(pid).value, home, cap);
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
