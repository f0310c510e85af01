#pragma once
// The core calls the engine makes, as replaceable functions. Each defaults to the real core
// operation; tests swap in fakes so scans, kills and Docker requests run deterministically.
// Every function here runs on a background job and must not touch engine state.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorlent/AncestryResolver.h"
#include "vorlent/Container.h"
#include "vorlent/CustomRule.h"
#include "vorlent/CwdResolver.h"
#include "vorlent/DockerService.h"
#include "vorlent/KillCore.h"
#include "vorlent/OpenFilesResolver.h"
#include "vorlent/PortRegistry.h"
#include "vorlent/ProcessItem.h"
#include "vorlent/ProcessSource.h"
#include "vorlent/ScanCore.h"
#include "vorlent/ScanRun.h"
#include "vorlent/Shell.h"

namespace vorlent {

// The settings one scan runs with, copied on the main thread when it starts.
using ScanInputs = ScanRun::Inputs;

struct ScanBackend {
    // Step 1: listeners the enumeration does not attribute itself. The real backend leaves
    // this empty: its enumeration looks up every port of each row's own processes.
    std::function<ListeningMap()> listeningPorts;
    // Step 2: PIDs that are a running container's main process, or that Docker did not answer.
    std::function<ContainerOwnersAnswer()> containerOwners;
    // Step 3: ScanCore::enumerate with the real listing, start times and scan context
    // (ScanRun::enumerateSystem), or the listing's failure. registeredPIDs are the keys of
    // step 1's map; the items carry their listening ports.
    std::function<ScanRun::Enumeration(const ScanInputs& inputs,
                                       const ScanCore::PidSet& registeredPIDs)>
        enumerate;
    // Step 4: working directories of the candidates, in item order.
    std::function<CwdMap(const std::vector<Pid>& pids, const std::string& home)> processCwds;
    // Step 5 is ScanRun::run's own: the folder-scoped ignores and protection.
    // Step 6: the whole process table.
    std::function<ProcessTable()> processTable;
    // On demand: the open files of one PID.
    std::function<OpenFileList(Pid pid, const std::string& home, std::int64_t cap)> openFiles;

    // The real system, read through source; container owners are what docker answers.
    static ScanBackend real(std::shared_ptr<ProcessSource> source,
                            DockerService::Client docker = {});
};

// Ends a whole list in one call (one shared wait); results (outcome, and why a process was
// not ended) in item order.
using KillFunction = std::function<std::vector<KillCore::KillResult>(
    const std::vector<ProcessItem>& items, const ContainerOwners& owners)>;
KillFunction realKill(DockerService::Client docker = {});  // KillCore::killAll

// The blocking Docker layer that the asynchronous service runs on its jobs.
struct DockerBackend {
    std::function<std::optional<std::string>()> cliPath;
    std::function<std::vector<Container>()> listContainers;
    std::function<ContainerStatsMap()> containerStats;
    std::function<Shell::Result(const std::vector<std::string>& args)> run;

    static DockerBackend real(DockerService::Client docker = {});  // DockerService::*
};

}  // namespace vorlent
