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
#include "vorlent/Kill.h"
#include "vorlent/OpenFilesResolver.h"
#include "vorlent/PortRegistry.h"
#include "vorlent/ProcessItem.h"
#include "vorlent/ProcessSource.h"
#include "vorlent/ScanRules.h"
#include "vorlent/ScanRun.h"
#include "vorlent/Shell.h"

namespace vorlent {

// The settings one scan runs with, copied on the main thread when it starts.
using ScanInputs = ScanRun::Inputs;

struct ScanBackend {
    // The scan itself, step by step, as the CLI runs it (ScanRun::run over these steps).
    ScanRun::Steps steps;
    // After a scan that listed the processes: the whole process table.
    std::function<ProcessTable()> processTable;
    // On demand: the open files of one PID.
    std::function<OpenFileList(Pid pid, const std::string& home, std::int64_t cap)> openFiles;

    // The real system, read through source; container owners are what docker answers.
    static ScanBackend real(std::shared_ptr<ProcessSource> source,
                            DockerService::Client docker = {});
};

// Ends a whole list in one call (one shared wait); results (outcome, and why a process was
// not ended) in item order.
using KillFunction = std::function<std::vector<Kill::KillResult>(
    const std::vector<ProcessItem>& items, const ContainerOwners& owners)>;
// Kill::killAll, with the given seconds between SIGTERM and SIGKILL.
KillFunction realKill(DockerService::Client docker = {}, double grace = Kill::gracePeriod);

// The blocking Docker layer that the asynchronous service runs on its jobs.
struct DockerBackend {
    std::function<std::optional<std::string>()> cliPath;
    std::function<std::vector<Container>()> listContainers;
    std::function<ContainerStatsMap()> containerStats;
    std::function<Shell::Result(const std::vector<std::string>& args)> run;

    static DockerBackend real(DockerService::Client docker = {});  // DockerService::*
};

}  // namespace vorlent
