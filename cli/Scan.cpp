// The scan every command but `help` performs, and `vorlent list`.
#include <memory>
#include <ostream>
#include <utility>

#include "Commands.h"
#include "vorlent/CLICore.h"
#include "vorlent/Paths.h"
#include "vorlent/ProcReader.h"

namespace vorlent::cli {

ScanResult scan(std::shared_ptr<ProcReader::Reader> reader, const ScanRun::Settings& settings,
                bool resolveContainerOwners, const DockerService::Client& docker) {
    // The owners come from the run's own client, the one its kill stops containers through.
    auto steps = ScanRun::systemSteps(
        std::move(reader), resolveContainerOwners ? std::optional(docker) : std::nullopt,
        resolveContainerOwners ? ScanRun::ForeignProc::fail : ScanRun::ForeignProc::read);
    return ScanRun::run(steps, ScanRun::inputsFor(settings, Paths::homeDirectory()),
                        settings.protectedProjects);
}

int runList(const ScanResult& scan, bool safeOnly, int commandMax, std::ostream& out) {
    std::vector<ProcessItem> shown;
    for (const auto& item : scan.items) {
        if (!safeOnly || item.bucket() == Bucket::safe) shown.push_back(item);
    }
    out << CLICore::listTable(shown, scan.cwds, scan.protectedPIDs, commandMax) << '\n';
    return 0;
}

}  // namespace vorlent::cli
