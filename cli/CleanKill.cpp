// `vorlent clean` and `vorlent kill <target>...`: end scanned candidates and log what was
// ended, in the same clean log the app keeps.
#include <algorithm>
#include <chrono>
#include <ostream>
#include <vector>

#include "Commands.h"
#include "Targets.h"
#include "vorlent/CleanEvent.h"
#include "vorlent/CleanLogFile.h"
#include "vorlent/Kill.h"
#include "vorlent/Text.h"

namespace vorlent::cli {
namespace {

using Kill::KillOutcome;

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
    auto results = Kill::killAll(targets, scan.containerOwners, recentListing, docker);
    auto now = std::chrono::system_clock::now();
    std::vector<CleanEvent> events;
    bool allEnded = true;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const KillOutcome outcome = results[i].outcome;
        out << targets[i].pid << "  " << Text::terminalSafe(targets[i].displayLabel()) << "  "
            << outcomeWord(outcome);
        if (outcome == KillOutcome::notKilled && !results[i].reason.empty())
            out << ": " << Text::terminalSafe(results[i].reason);
        out << '\n';
        if (outcome == KillOutcome::confirmed)
            events.push_back(makeCleanEvent(targets[i], scan.cwds, now));
        if (!Kill::isEnded(outcome)) allEnded = false;
    }
    if (!events.empty()) {
        const auto file = CleanLogFile::defaultFileURL();
        auto logged = CleanLogFile::appendReporting(events, file, CleanLogFile::retentionCap);
        // The processes are gone either way; the user should know the history is not.
        if (logged.status != CleanLogFile::AppendResult::Status::written)
            err << "vorlent: warning: the clean log " << Text::terminalSafe(file.string())
                << " could not be written: " << Text::terminalSafe(logged.error) << '\n';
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
            const DockerService::Client& docker, const std::vector<CLICommand::Target>& targets,
            std::ostream& out, std::ostream& err) {
    // A target that names no candidate is reported and left alone; the others go ahead.
    auto resolved = resolveTargets(scan, targets);
    for (const auto& refusal : resolved.refusals) err << "vorlent: " << refusal << '\n';
    if (resolved.items.empty()) {
        err << "vorlent: nothing was signalled\n";
        return 1;
    }
    const int status = endAndReport(resolved.items, scan, recentListing, docker, out, err);
    return resolved.refusals.empty() ? status : 1;
}

}  // namespace vorlent::cli
