#include "vorlent/ScanRun.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "vorlent/DockerService.h"
#include "vorlent/ProcNamespace.h"
#include "vorlent/ProcReader.h"
#include "vorlent/ProcTree.h"
#include "vorlent/ProcessSource.h"
#include "vorlent/Text.h"

namespace vorlent::ScanRun {

ProtectionCheck::ProtectionCheck(const std::vector<std::string>& projects, std::string home)
    : home_(std::move(home)) {
    projects_.reserve(projects.size());
    for (const auto& project : projects)
        projects_.push_back(CwdResolver::folderForms(project, home_));
}

bool ProtectionCheck::covers(Pid pid, const CwdMap& cwds) const {
    if (projects_.empty()) return false;
    auto it = cwds.find(pid);
    if (it == cwds.end()) return true;
    auto [known, fresh] = cwdForms_.try_emplace(it->second.fullPath);
    if (fresh) known->second = CwdResolver::cwdForms(it->second.fullPath, home_);
    const auto& path = known->second;
    return std::any_of(projects_.begin(), projects_.end(),
                       [&](const CwdResolver::FolderForms& project) {
                           return CwdResolver::isUnder(path, project);
                       });
}

Settings settingsFrom(std::optional<double> elapsedThreshold,
                      const std::optional<std::vector<std::string>>& ignoredNames,
                      const std::optional<std::vector<std::string>>& disabledKinds,
                      const std::optional<std::vector<std::string>>& customRules,
                      const std::optional<std::vector<std::string>>& protectedProjects) {
    Settings settings;
    if (elapsedThreshold && std::isfinite(*elapsedThreshold) && *elapsedThreshold > 0)
        settings.elapsedThreshold = *elapsedThreshold;
    if (ignoredNames) settings.ignoredNames = *ignoredNames;
    if (disabledKinds) {
        for (const auto& raw : *disabledKinds)
            if (auto kind = ProcessKinds::fromRawValue(raw)) settings.disabledKinds.insert(*kind);
    }
    if (customRules) {
        for (const auto& line : *customRules)
            if (auto rule = CustomRule::parse(line)) settings.customRules.push_back(*rule);
    }
    if (protectedProjects) settings.protectedProjects = *protectedProjects;
    return settings;
}

Inputs inputsFor(const Settings& settings, std::string home, ScanRules::PidSet dismissedPIDs) {
    Inputs inputs;
    inputs.elapsedThreshold = settings.elapsedThreshold;
    for (const auto& line : settings.ignoredNames) {
        auto rule = IgnoreRule::parse(line);
        if (!rule) continue;
        if (rule->pathPrefix)
            inputs.scopedIgnoreRules.push_back(std::move(*rule));
        else
            inputs.plainIgnoreNames.push_back(std::move(rule->substring));
    }
    inputs.disabledKinds = settings.disabledKinds;
    inputs.customRules = settings.customRules;
    inputs.dismissedPIDs = std::move(dismissedPIDs);
    inputs.home = std::move(home);
    return inputs;
}

Enumeration enumerateSystem(ProcessSource& source, const Inputs& in, ForeignProc foreign) {
    // Another namespace's /proc names other processes than our PIDs reach: rows read from it
    // must never be ended.
    if (foreign == ForeignProc::fail)
        if (auto reason = ProcNamespace::foreignProcReason()) return {{}, std::move(*reason)};
    // What may be a candidate by its command line alone; the children that a runner's row
    // adopts are read afterwards.
    const auto prospects = [&in](std::string_view command) {
        if (!ScanRules::detectKind(command) && !CustomRule::firstMatch(command, in.customRules))
            return false;
        // An ignored command line never makes a row, so nothing more of it is worth reading.
        return std::none_of(
            in.plainIgnoreNames.begin(), in.plainIgnoreNames.end(),
            [&](const std::string& name) { return Text::containsCaseInsensitive(command, name); });
    };
    auto listing = source.readListing(prospects);
    return enumerateListing(source, in, std::move(listing), ForeignProc::read);
}

Enumeration enumerateListing(ProcessSource& source, const Inputs& in, ListingRead listing,
                             ForeignProc foreign) {
    if (foreign == ForeignProc::fail)
        if (auto reason = ProcNamespace::foreignProcReason()) return {{}, std::move(*reason)};
    if (listing.failed()) return {{}, std::move(listing.error)};
    // Each record carries the start time read with it, so the items are this listing's
    // processes and not whatever holds their PIDs by the time they are ended.
    const ScanRules::Filters filters{.elapsedThreshold = in.elapsedThreshold,
                                     .plainIgnoreNames = in.plainIgnoreNames,
                                     .dismissedPIDs = in.dismissedPIDs,
                                     .disabledKinds = in.disabledKinds,
                                     .customRules = in.customRules};
    return {ScanRules::enumerate(listing.value, filters, source.scanContext(in.containerPIDs)),
            std::nullopt};
}

Steps systemSteps(std::shared_ptr<ProcessSource> source,
                  std::optional<DockerService::Client> docker, ForeignProc foreign) {
    Steps steps;
    if (docker)
        steps.containerOwners = [docker = std::move(*docker)] {
            return DockerService::containerOwners(docker);
        };
    steps.enumerate = [source, foreign](const Inputs& in) {
        return enumerateSystem(*source, in, foreign);
    };
    // A failed read leaves every folder out: those rows are then protected and hidden by
    // folder-scoped ignores, as any row whose folder is not known is.
    steps.processCwds = [source](const std::vector<Pid>& pids, const std::string& home) {
        return CwdResolver::processCwds(pids, source->cwds(pids).value, home);
    };
    return steps;
}

Result run(const Steps& steps, Inputs inputs, const std::vector<std::string>& protectedProjects) {
    Result result;
    // Owners before the enumeration: a container's main process is stopped through Docker, so
    // it stays a candidate whoever runs it.
    if (steps.containerOwners) {
        auto answer = steps.containerOwners();
        result.containerOwners = std::move(answer.owners);
        result.dockerUnanswered = answer.unanswered;
    }
    for (const auto& [pid, name] : result.containerOwners) inputs.containerPIDs.insert(pid);
    auto enumeration =
        steps.enumerate ? steps.enumerate(inputs) : Enumeration{{}, "no process listing"};
    if (enumeration.failure) {
        result.failure = std::move(enumeration.failure);
        return result;
    }
    auto& items = enumeration.items;
    // Each row's own listeners, under the row's PID.
    for (const auto& item : items) {
        if (!item.listeningPorts.empty())
            result.listeningPorts[item.pid].insert(item.listeningPorts.begin(),
                                                   item.listeningPorts.end());
    }
    std::vector<Pid> pids;
    pids.reserve(items.size());
    for (const auto& item : items) pids.push_back(item.pid);
    if (steps.processCwds) result.cwds = steps.processCwds(pids, inputs.home);
    result.items = ScanRules::applyScopedIgnores(std::move(items), result.cwds,
                                                 inputs.scopedIgnoreRules, inputs.home);
    // Each project and each folder resolved once, not once per row.
    const ProtectionCheck protection(protectedProjects, inputs.home);
    for (const auto& item : result.items) {
        if (protection.covers(item.pid, result.cwds)) result.protectedPIDs.insert(item.pid);
    }
    return result;
}

std::optional<Narrow> runAround(std::shared_ptr<ProcessSource> source,
                                std::optional<DockerService::Client> docker,
                                const std::vector<Pid>& targets, Inputs inputs,
                                const std::vector<std::string>& protectedProjects) {
    ProcReader::Reader* reader = source->reader();
    if (!reader) return std::nullopt;
    auto region = ProcTree::around(targets);
    if (!region) return std::nullopt;
    // Our own chain goes into the kill's view of the tree (it is never signalled), not into
    // the scan.
    std::vector<Pid> pids = region->pids;
    const std::vector<Pid> self = ProcTree::selfAndAncestors();
    pids.insert(pids.end(), self.begin(), self.end());
    auto partial = reader->readListingOf(std::move(pids));
    if (partial.listing.failed()) return std::nullopt;

    const std::unordered_set<Pid> inRegion(region->pids.begin(), region->pids.end());
    ListingRead listing;
    for (auto& record : partial.listing.value)
        if (inRegion.contains(record.pid)) listing.value.push_back(std::move(record));
    std::unordered_set<Pid> listed;
    for (const auto& record : listing.value) listed.insert(record.pid);
    for (const auto& record : listing.value) {
        // A parent outside what was read: the tree changed between the walk and the reading.
        if (record.ppid != 0 && !listed.contains(record.ppid)) return std::nullopt;
        // A shell above the tops would link them to processes that were not read.
        if (region->above.contains(record.pid) && ScanRules::isShellCommandString(record.command))
            return std::nullopt;
    }

    Steps steps = systemSteps(source, std::move(docker));
    steps.enumerate = [&](const Inputs& in) { return enumerateListing(*source, in, listing); };
    Narrow narrow{run(steps, std::move(inputs), protectedProjects), std::move(partial.snapshot)};
    if (narrow.result.failure) return std::nullopt;
    // A row above the tops could have been folded or merged with processes that were not read.
    for (const auto& item : narrow.result.items) {
        if (region->above.contains(item.pid)) return std::nullopt;
        for (Pid member : item.memberPIDs)
            if (region->above.contains(member)) return std::nullopt;
    }
    return narrow;
}

bool isProtected(Pid pid, const CwdMap& cwds, const std::vector<std::string>& protectedProjects,
                 std::string_view home) {
    return ProtectionCheck(protectedProjects, std::string(home)).covers(pid, cwds);
}

}  // namespace vorlent::ScanRun
