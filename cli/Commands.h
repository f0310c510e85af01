#pragma once
// The `vorlent` commands. main.cpp parses, reads the settings, scans and dispatches here.

#include <iosfwd>
#include <string>
#include <unordered_set>
#include <vector>

#include "vorlent/Container.h"
#include "vorlent/CustomRule.h"
#include "vorlent/CwdResolver.h"
#include "vorlent/IgnoreRule.h"
#include "vorlent/PreferencesFile.h"
#include "vorlent/ProcessItem.h"

namespace vorlent::cli {

// The app's settings as the CLI uses them.
struct Settings {
    double elapsedThreshold = 1800.0;
    std::vector<std::string> plainIgnores;  // substrings of unscoped ignore rules
    std::vector<IgnoreRule> scopedIgnores;  // rules with a path prefix
    std::vector<CustomRule> customRules;
    std::vector<std::string> protectedProjects;
    std::unordered_set<ProcessKind> disabledKinds;
};

Settings readSettings(const PreferencesFile& preferences);

struct ScanResult {
    std::vector<ProcessItem> candidates;
    CwdMap cwds;
    std::unordered_set<Pid> protectedPIDs;  // candidates under a protected project
    ContainerOwners containerOwners;        // empty unless resolved
};

// Enumerate, working directories, scoped ignores, protection; owners only when asked.
ScanResult scan(const Settings& settings, bool resolveContainerOwners);

int runList(const ScanResult& scan, bool safeOnly, int commandMax, std::ostream& out);
int runClean(const ScanResult& scan, std::ostream& out, std::ostream& err);
int runKill(const ScanResult& scan, Pid pid, std::ostream& out, std::ostream& err);

}  // namespace vorlent::cli
