#include "vorlent/engine/Backend.h"

#include <memory>

#include "vorlent/DockerService.h"
#include "vorlent/ProcReader.h"
#include "vorlent/ProcessSource.h"

namespace vorlent {

ScanBackend ScanBackend::real(DockerService::Client docker) {
    ScanBackend b;
    // What the reads remember (recent CPU use, the latest listing, where sockets were found)
    // lives as long as the backend's closures.
    auto reader = std::make_shared<ProcReader::Reader>();
    b.steps = ScanRun::systemSteps(reader, std::move(docker));
    // The table is a detail: a read that failed shows no ancestry, as one that found nothing
    // does. Open files that could not be read are said to be so in the details block.
    b.processTable = [reader] { return ProcessSource::processTable(*reader).value; };
    b.openFiles = [](Pid pid, const std::string& home, std::int64_t cap) {
        auto read = ProcessSource::openFiles(pid);
        auto list = OpenFilesResolver::openFiles(read.value, home, cap);
        list.error = std::move(read.error);
        return list;
    };
    return b;
}

KillFunction realKill(DockerService::Client docker) {
    return [docker = std::move(docker)](const std::vector<ProcessItem>& items,
                                        const ContainerOwners& owners) {
        return KillCore::killAll(items, owners, nullptr, docker);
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
