#pragma once
// The `vorlent` commands. main.cpp parses, reads the settings, scans and dispatches here.

#include <iosfwd>
#include <memory>

#include "vorlent/ProcReader.h"
#include "vorlent/ProcessItem.h"
#include "vorlent/ScanRun.h"

namespace vorlent::cli {

// The candidates, their folders and protection, and the owners when asked for.
using ScanResult = ScanRun::Result;

// The app's settings, read as the app reads them; owners only when resolveContainerOwners.
// reader is the run's own: the kill that follows reuses its listing.
ScanResult scan(std::shared_ptr<ProcReader::Reader> reader, const ScanRun::Settings& settings,
                bool resolveContainerOwners);

int runList(const ScanResult& scan, bool safeOnly, int commandMax, std::ostream& out);
// recentListing: the scan's listing, which the kill reuses while it is fresh.
using RecentListing = std::shared_ptr<const ProcReader::ListingSnapshot>;
int runClean(const ScanResult& scan, const RecentListing& recentListing, std::ostream& out,
             std::ostream& err);
int runKill(const ScanResult& scan, const RecentListing& recentListing, Pid pid, std::ostream& out,
            std::ostream& err);

}  // namespace vorlent::cli
