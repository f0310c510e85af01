// The scan every command but `help` performs, `vorlent list`, and the rows it prints.
#include <memory>
#include <ostream>
#include <utility>

#include "Commands.h"
#include "vorlent/CLICommand.h"
#include "vorlent/Paths.h"
#include "vorlent/ProcessSource.h"
#include "vorlent/StraysJson.h"

namespace vorlent::cli {

ScanResult scan(std::shared_ptr<ProcessSource> source, const ScanRun::Settings& settings,
                bool resolveContainerOwners, const DockerService::Client& docker) {
    // The owners come from the run's own client, the one its kill stops containers through.
    auto steps = ScanRun::systemSteps(
        std::move(source), resolveContainerOwners ? std::optional(docker) : std::nullopt,
        resolveContainerOwners ? ScanRun::ForeignProc::fail : ScanRun::ForeignProc::read);
    return ScanRun::run(steps, ScanRun::inputsFor(settings, Paths::homeDirectory()),
                        settings.protectedProjects);
}

std::optional<ScanRun::Narrow> scanAround(std::shared_ptr<ProcessSource> source,
                                          const ScanRun::Settings& settings,
                                          const DockerService::Client& docker,
                                          const std::vector<CLICommand::Target>& targets) {
    std::vector<Pid> pids;
    for (const auto& target : targets) {
        // Who holds a port is known only from every process's descriptors.
        if (target.port != 0) return std::nullopt;
        pids.push_back(target.pid);
    }
    return ScanRun::runAround(std::move(source), docker, pids,
                              ScanRun::inputsFor(settings, Paths::homeDirectory()),
                              settings.protectedProjects);
}

void printRows(const ScanResult& scan, const std::vector<ProcessItem>& rows,
               const CLICommand::Output& output, int width, std::ostream& out) {
    if (output.json) {
        out << StraysJson::rows(
                   rows, scan.cwds, scan.listeningPorts,
                   [&](const ProcessItem& item) { return scan.protectedPIDs.contains(item.pid); },
                   scan.dockerUnanswered)
            << '\n';
        return;
    }
    const std::string table = CLICommand::listTable(
        rows, scan.cwds, scan.protectedPIDs, CLICommand::TableLayout{0, width, !output.noHeaders});
    // Without headers and rows there is nothing, not even an empty line.
    if (!table.empty()) out << table << '\n';
}

int runList(const ScanResult& scan, bool safeOnly, const CLICommand::Output& output, int width,
            std::ostream& out) {
    // Every row as scanned: thousands of rows are not worth a copy.
    if (!safeOnly) {
        printRows(scan, scan.items, output, width, out);
        return 0;
    }
    std::vector<ProcessItem> shown;
    for (const auto& item : scan.items) {
        if (item.bucket() == Bucket::safe) shown.push_back(item);
    }
    printRows(scan, shown, output, width, out);
    return 0;
}

std::vector<ProcessItem> cleanTargets(const ScanResult& scan) {
    std::vector<ProcessItem> targets;
    for (const auto& item : scan.items) {
        if (item.bucket() == Bucket::safe && !scan.protectedPIDs.contains(item.pid))
            targets.push_back(item);
    }
    return targets;
}

}  // namespace vorlent::cli
