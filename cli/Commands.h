#pragma once
// The `vorlent` commands. main.cpp parses, reads the settings, scans and dispatches here.

#include <iosfwd>
#include <memory>
#include <optional>
#include <vector>

#include "vorlent/CLICommand.h"
#include "vorlent/DockerService.h"
#include "vorlent/ProcReader.h"
#include "vorlent/ProcessItem.h"
#include "vorlent/ProcessSource.h"
#include "vorlent/ScanRun.h"

namespace vorlent::cli {

// The candidates, their folders and protection, and the owners when asked for.
using ScanResult = ScanRun::Result;

// The app's settings, read as the app reads them; owners only when resolveContainerOwners,
// asked of docker. source is the run's own: the kill that follows reuses its listing.
// A scan for a command that ends processes (resolveContainerOwners) fails on a /proc that is
// not ours; a list reads it anyway (the caller says so).
ScanResult scan(std::shared_ptr<ProcessSource> source, const ScanRun::Settings& settings,
                bool resolveContainerOwners, const DockerService::Client& docker);

// scan for a kill of PIDs only, reading the processes around them instead of every process;
// absent when targets name a port or that reading cannot stand for the whole scan (then scan).
std::optional<ScanRun::Narrow> scanAround(std::shared_ptr<ProcessSource> source,
                                          const ScanRun::Settings& settings,
                                          const DockerService::Client& docker,
                                          const std::vector<CLICommand::Target>& targets);

// The rows as a table (width: the terminal's, 0 for none) or, with output.json, as JSON.
void printRows(const ScanResult& scan, const std::vector<ProcessItem>& rows,
               const CLICommand::Output& output, int width, std::ostream& out);
int runList(const ScanResult& scan, bool safeOnly, const CLICommand::Output& output, int width,
            std::ostream& out);
// What clean would end: the safe bucket minus the protected candidates, in scan order.
std::vector<ProcessItem> cleanTargets(const ScanResult& scan);
// recentListing: the scan's listing, which the kill reuses while it is fresh. docker: the
// client the scan asked for the owners, which stops their containers.
using RecentListing = std::shared_ptr<const ProcReader::ListingSnapshot>;
int runClean(const ScanResult& scan, const RecentListing& recentListing,
             const DockerService::Client& docker, std::ostream& out, std::ostream& err);
// Exit status 0 when every target ended, 1 otherwise.
int runKill(const ScanResult& scan, const RecentListing& recentListing,
            const DockerService::Client& docker, const std::vector<CLICommand::Target>& targets,
            std::ostream& out, std::ostream& err);

}  // namespace vorlent::cli
