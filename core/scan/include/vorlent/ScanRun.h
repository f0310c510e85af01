#pragma once
// One scan, the same for the CLI and the engine: the settings it runs with (read from the
// preferences by one rule), its steps in order, and the protected-project check.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorlent/Container.h"
#include "vorlent/CustomRule.h"
#include "vorlent/CwdResolver.h"
#include "vorlent/DockerService.h"
#include "vorlent/IgnoreRule.h"
#include "vorlent/ListingRead.h"
#include "vorlent/PortRegistry.h"
#include "vorlent/PreferencesFile.h"
#include "vorlent/ProcessItem.h"
#include "vorlent/ScanRules.h"

namespace vorlent::ProcReader {
struct ListingSnapshot;
}  // namespace vorlent::ProcReader
namespace vorlent {
class ProcessSource;
}

namespace vorlent::ScanRun {

// The stored settings a scan depends on. Ignore rules stay as typed: the app shows and edits
// them, and inputsFor splits them for each scan.
struct Settings {
    double elapsedThreshold = ScanRules::defaultElapsedThreshold;
    std::vector<std::string> ignoredNames;
    ScanRules::KindSet disabledKinds;
    std::vector<CustomRule> customRules;
    std::vector<std::string> protectedProjects;
    bool operator==(const Settings&) const = default;
};

// Absent values give the defaults. A threshold that is not a finite positive number would make
// every process (or none) old, so it gives the default too; unknown kinds and rules that do not
// parse are skipped.
Settings settingsFrom(std::optional<double> elapsedThreshold,
                      const std::optional<std::vector<std::string>>& ignoredNames,
                      const std::optional<std::vector<std::string>>& disabledKinds,
                      const std::optional<std::vector<std::string>>& customRules,
                      const std::optional<std::vector<std::string>>& protectedProjects);

// Any store with getDouble and getStringList by key (PreferencesFile, the engine's stores).
template <class Preferences>
Settings readSettings(const Preferences& preferences) {
    namespace Key = PreferenceKeys;
    return settingsFrom(
        preferences.getDouble(Key::elapsedThreshold), preferences.getStringList(Key::ignoredNames),
        preferences.getStringList(Key::disabledKinds), preferences.getStringList(Key::customRules),
        preferences.getStringList(Key::protectedProjects));
}

// What one enumeration runs with, copied when the scan starts.
struct Inputs {
    double elapsedThreshold = ScanRules::defaultElapsedThreshold;
    std::vector<std::string> plainIgnoreNames;  // ignore rules without a folder
    std::vector<IgnoreRule> scopedIgnoreRules;  // ignore rules with a folder
    ScanRules::KindSet disabledKinds;
    std::vector<CustomRule> customRules;
    ScanRules::PidSet dismissedPIDs;
    std::string home;
    // Filled in by run from the container owners: container processes stay candidates whoever
    // runs them, since they are ended through Docker.
    ScanRules::PidSet containerPIDs;
    bool operator==(const Inputs&) const = default;
};

Inputs inputsFor(const Settings& settings, std::string home, ScanRules::PidSet dismissedPIDs = {});

// The enumeration's answer. With a failure the listing could not be read: the empty items say
// nothing about the machine.
struct Enumeration {
    std::vector<ProcessItem> items;
    std::optional<std::string> failure;
    bool operator==(const Enumeration&) const = default;
};

// The steps, in the order run calls them, replaceable so that tests can script a world at the
// seams (the listing, Docker, the working directories). The CLI and the engine run the same
// steps (systemSteps). Every one runs on the caller's thread; the engine calls run from a
// background job.
struct Steps {
    // PIDs that are a running container's main process; empty: not resolved.
    std::function<ContainerOwnersAnswer()> containerOwners;
    // The candidates, each carrying every port its processes listen on.
    std::function<Enumeration(const Inputs& inputs)> enumerate;
    // Working directories of the candidates; a failure here leaves entries out, which protects
    // those rows (see isProtected).
    std::function<CwdMap(const std::vector<Pid>& pids, const std::string& home)> processCwds;
};

// What a /proc that is not this process's own (ProcNamespace::foreignProcReason) does to an
// enumeration: fail it, as every scan whose rows may be ended must, or read it anyway, for a
// listing that says so itself.
enum class ForeignProc { fail, read };

// ScanRules::enumerate over the source's listing, start times and scan context.
Enumeration enumerateSystem(ProcessSource& source, const Inputs& inputs,
                            ForeignProc foreign = ForeignProc::fail);
// The same over a listing the caller has read, such as a part of the machine's.
Enumeration enumerateListing(ProcessSource& source, const Inputs& inputs, ListingRead listing,
                             ForeignProc foreign = ForeignProc::fail);
// The real system, read through source (the steps share it): Docker's owners only with a
// client (a list never needs them), the one whose containers the caller's kills then stop.
Steps systemSteps(std::shared_ptr<ProcessSource> source,
                  std::optional<DockerService::Client> docker,
                  ForeignProc foreign = ForeignProc::fail);

struct Result {
    std::vector<ProcessItem> items;  // candidates, scoped ignores applied
    ListeningMap listeningPorts;     // each row's own listeners, under the row's PID
    ContainerOwners containerOwners;
    // Docker was asked for the owners and did not answer in time: containerOwners is empty
    // because they are not known, not because no container runs.
    bool dockerUnanswered = false;
    CwdMap cwds;
    std::unordered_set<Pid> protectedPIDs;  // items under one of the protected projects
    // The listing failed: nothing past the owners was read, and the result must not be taken
    // for an empty machine.
    std::optional<std::string> failure;
    bool operator==(const Result&) const = default;
};

// Owners, enumeration, working directories, scoped ignores, protection.
Result run(const Steps& steps, Inputs inputs, const std::vector<std::string>& protectedProjects);

// run over the real system for a command that decides about a few processes only (a kill of
// PIDs): it reads the processes around them (ProcTree::around) and our own chain of parents
// instead of every process, and gives the rows, folders and protection a whole-machine run
// gives for them. listing is that reading's snapshot, for the kill's view of the tree below
// each row. Absent whenever that cannot be vouched for (another process source than the
// built-in reader, a part of the tree that cannot be read, a row or a shell above the
// processes read whole, a failed read): the caller runs the whole scan then.
struct Narrow {
    Result result;
    std::shared_ptr<const ProcReader::ListingSnapshot> listing;
};
std::optional<Narrow> runAround(std::shared_ptr<ProcessSource> source,
                                std::optional<DockerService::Client> docker,
                                const std::vector<Pid>& targets, Inputs inputs,
                                const std::vector<std::string>& protectedProjects);

// A process is protected when its working directory lies under one of the projects (compared
// in home-abbreviated form, so "~/shop", "/home/me/shop" and "~/shop/" all protect ~/shop, and
// in canonical form, so a project reached through a link, or a folder removed and made again
// while the process stayed inside, stays protected: see CwdResolver::isUnder), or
// is not known while there are projects to protect: what keeps the user's project safe must
// not be skipped for want of a reading. A command line that merely mentions the folder does
// not count.
bool isProtected(Pid pid, const CwdMap& cwds, const std::vector<std::string>& protectedProjects,
                 std::string_view home);

// isProtected for many rows against one list of projects. Resolving a folder's canonical form
// costs a few system calls, so each project is resolved once when the check is made, and each
// working directory the first time a row asks about it. Build one per scan or per redraw:
// what it resolved is not looked at again.
class ProtectionCheck {
  public:
    ProtectionCheck(const std::vector<std::string>& projects, std::string home);
    bool covers(Pid pid, const CwdMap& cwds) const;

  private:
    std::string home_;
    std::vector<CwdResolver::FolderForms> projects_;
    mutable std::unordered_map<std::string, CwdResolver::FolderForms> cwdForms_;
};

}  // namespace vorlent::ScanRun
