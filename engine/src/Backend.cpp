#include "vorlent/engine/Backend.h"

#include <memory>

#include "vorlent/DockerService.h"
#include "vorlent/ProcessSource.h"

namespace vorlent {

ScanBackend ScanBackend::real(std::shared_ptr<ProcessSource> source, DockerService::Client docker) {
    ScanBackend b;
    // What the source remembers (recent CPU use, the latest listing, where sockets were found)
    // lives as long as the backend's closures.
    b.steps = ScanRun::systemSteps(source, std::move(docker));
    // The table is a detail: a read that failed shows no ancestry, as one that found nothing
    // does. Open files that could not be read are said to be so in the details block.
    b.processTable = [source] { return source->processTable().value; };
    b.openFiles = [source](Pid pid, const std::string& home, std::int64_t cap) {
        auto read = source->openFiles(pid);
        auto list = OpenFilesResolver::openFiles(read.value, home, cap);
        list.error = std::move(read.error);
        return list;
    };
    return b;
}

KillFunction realKill(DockerService::Client docker, double grace) {
    return [docker = std::move(docker), grace](const std::vector<ProcessItem>& items,
                                               const ContainerOwners& owners) {
        return Kill::killAll(items, owners, nullptr, docker, grace);
    };
}

DockerBackend DockerBackend::real(DockerService::Client docker) {
    DockerBackend b;
    b.cliPath = [docker] { return DockerService::cliPath(docker); };
    b.listContainers = [docker] { return DockerService::listContainers(docker); };
    b.containerStats = [docker] { return DockerService::containerStats(docker); };
    b.run = [docker](const std::vector<std::string>& args) {
        return DockerService::run(args, docker);
    };
    return b;
}

}  // namespace vorlent
