// `vorlent clean` and `vorlent kill <pid>`: end scanned candidates and log what was ended, in
// the same clean log the app keeps.
#include <algorithm>
#include <chrono>
#include <ostream>
#include <vector>

#include "Commands.h"
#include "vorlent/CleanEvent.h"
#include "vorlent/CleanLogFile.h"
#include "vorlent/KillCore.h"

namespace vorlent::cli {
namespace {

using KillCore::KillOutcome;

// What each outcome prints after the PID and label.
const char* outcomeWord(KillOutcome outcome) {
    switch (outcome) {
        case KillOutcome::confirmed:
            return "ended";
        case KillOutcome::endedElsewhere:
            return "already ended";  // another Vorlent ended it, or it had exited by itself
        case KillOutcome::notKilled:
            break;
    }
    return "not ended";
}

// One line per target, then the ones this run ended go to the clean log (a process another
// Vorlent ended is that one's to log). Exit status 1 when any target is still there.
int endAndReport(const std::vector<ProcessItem>& targets, const ScanResult& scan,
                 const RecentListing& recentListing, const DockerService::Client& docker,
                 std::ostream& out, std::ostream& err) {
    // One kill for all of them: one shared wait, however many there are.
    auto outcomes = KillCore::killAll(targets, scan.containerOwners, recentListing, docker);
    auto now = std::chrono::system_clock::now();
    std::vector<CleanEvent> events;
    bool allEnded = true;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        out << targets[i].pid << "  " << targets[i].displayLabel() << "  "
            << outcomeWord(outcomes[i]) << '\n';
        if (outcomes[i] == KillOutcome::confirmed)
            events.push_back(makeCleanEvent(targets[i], scan.cwds, now));
        if (!KillCore::isEnded(outcomes[i])) allEnded = false;
    }
    if (!events.empty()) {
        const auto file = CleanLogFile::defaultFileURL();
        auto logged = CleanLogFile::appendReporting(events, file, CleanLogFile::retentionCap);
        // The processes are gone either way; the user should know the history is not.
        if (logged.status != CleanLogFile::AppendResult::Status::written)
            err << "vorlent: warning: the clean log " << file.string()
                << " could not be written: " << logged.failure << '\n';
    }
    return allEnded ? 0 : 1;
}

}  // namespace

int runClean(const ScanResult& scan, const RecentListing& recentListing,
             const DockerService::Client& docker, std::ostream& out, std::ostream& err) {
    const std::vector<ProcessItem> targets = cleanTargets(scan);
    if (targets.empty()) {
        out << "Nothing to clean.\n";
        return 0;
    }
    return endAndReport(targets, scan, recentListing, docker, out, err);
}

int runKill(const ScanResult& scan, const RecentListing& recentListing,
            const DockerService::Client& docker, Pid pid, std::ostream& out, std::ostream& err) {
    auto it = std::find_if(scan.items.begin(), scan.items.end(),
                           [&](const ProcessItem& item) { return item.pid == pid; });
    if (it == scan.items.end()) {
        err << "vorlent: PID " << pid << " is not a stray candidate; nothing was signalled\n";
        return 1;
    }
    return endAndReport({*it}, scan, recentListing, docker, out, err);
}

}  // namespace vorlent::cli
