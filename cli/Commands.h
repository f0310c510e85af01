#pragma once
// The `vorlent` commands. main.cpp parses, reads the settings, scans and dispatches here.

#include <iosfwd>

#include "vorlent/ProcessItem.h"
#include "vorlent/ScanRun.h"

namespace vorlent::cli {

// The candidates, their folders and protection, and the owners when asked for.
using ScanResult = ScanRun::Result;

// The app's settings, read as the app reads them; owners only when resolveContainerOwners.
ScanResult scan(const ScanRun::Settings& settings, bool resolveContainerOwners);

int runList(const ScanResult& scan, bool safeOnly, int commandMax, std::ostream& out);
int runClean(const ScanResult& scan, std::ostream& out, std::ostream& err);
int runKill(const ScanResult& scan, Pid pid, std::ostream& out, std::ostream& err);

}  // namespace vorlent::cli
