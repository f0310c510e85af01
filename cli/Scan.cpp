// Reading the app's settings, the scan every command but `help` performs, and `vorlent list`.
#include <cmath>
#include <ostream>

#include "Commands.h"
#include "vorlent/CLICore.h"
#include "vorlent/DockerService.h"
#include "vorlent/Paths.h"
#include "vorlent/ProcessSource.h"
#include "vorlent/ScanCore.h"

namespace vorlent::cli {

Settings readSettings(const PreferencesFile& preferences) {
    using namespace PreferenceKeys;
    const std::vector<std::string> none;
    Settings settings;
    settings.elapsedThreshold = ScanCore::defaultElapsedThreshold;
    if (auto threshold = preferences.getDouble(elapsedThreshold);
        threshold && std::isfinite(*threshold) && *threshold > 0)
        settings.elapsedThreshold = *threshold;

    for (const auto& line : preferences.getStringList(ignoredNames).value_or(none)) {
        auto rule = IgnoreRule::parse(line);
        if (!rule) continue;
        if (rule->pathPrefix)
            settings.scopedIgnores.push_back(std::move(*rule));
        else
            settings.plainIgnores.push_back(std::move(rule->substring));
    }
    for (const auto& line : preferences.getStringList(customRules).value_or(none)) {
        if (auto rule = CustomRule::parse(line)) settings.customRules.push_back(std::move(*rule));
    }
    settings.protectedProjects = preferences.getStringList(protectedProjects).value_or(none);
    for (const auto& raw : preferences.getStringList(disabledKinds).value_or(none)) {
        if (auto kind = ProcessKinds::fromRawValue(raw)) settings.disabledKinds.insert(*kind);
    }
    return settings;
}

ScanResult scan(const Settings& settings, bool resolveContainerOwners) {
    ScanResult result;
    // Owners first, as the app does: a container's main process is stopped through Docker.
    if (resolveContainerOwners) result.containerOwners = DockerService::containerOwners();

    ScanCore::PidSet containerPIDs;
    for (const auto& [pid, name] : result.containerOwners) containerPIDs.insert(pid);
    auto items = ScanCore::enumerate(settings.elapsedThreshold, std::nullopt, std::nullopt,
                                     settings.plainIgnores, {}, settings.disabledKinds,
                                     settings.customRules, ProcessSource::scanStartTimeProvider(),
                                     ProcessSource::scanContext(std::move(containerPIDs)));
    std::vector<Pid> pids;
    pids.reserve(items.size());
    for (const auto& item : items) pids.push_back(item.pid);
    const std::string home = Paths::homeDirectory();
    result.cwds = CwdResolver::processCwds(pids, std::nullopt, home);
    result.candidates =
        ScanCore::applyScopedIgnores(items, result.cwds, settings.scopedIgnores, home);

    for (const auto& item : result.candidates) {
        auto cwd = result.cwds.find(item.pid);
        if (cwd == result.cwds.end()) continue;
        for (const auto& project : settings.protectedProjects) {
            if (CwdResolver::isUnderFolder(cwd->second.fullPath, project, home)) {
                result.protectedPIDs.insert(item.pid);
                break;
            }
        }
    }
    return result;
}

int runList(const ScanResult& scan, bool safeOnly, int commandMax, std::ostream& out) {
    std::vector<ProcessItem> shown;
    for (const auto& item : scan.candidates) {
        if (!safeOnly || item.bucket() == Bucket::safe) shown.push_back(item);
    }
    out << CLICore::listTable(shown, scan.cwds, scan.protectedPIDs, commandMax) << '\n';
    return 0;
}

}  // namespace vorlent::cli
