// `vorlent clean` and `vorlent kill <pid>`: end scanned candidates and log what was ended, in
// the same clean log the app keeps.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <vector>

#include "Commands.h"
#include "vorlent/CleanEvent.h"
#include "vorlent/CleanLogFile.h"
#include "vorlent/KillCore.h"
#include "vorlent/ProcReader.h"
#include "vorlent/Text.h"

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

// The user's name from the password database, else the number.
std::string userName(std::uint32_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found || !found->pw_name || !*found->pw_name) return std::to_string(uid);
    return Text::terminalSafe(found->pw_name);
}

// One line per target, then the ones this run ended go to the clean log (a process another
// Vorlent ended is that one's to log). Exit status 1 when any target is still there.
int endAndReport(const std::vector<ProcessItem>& targets, const ScanResult& scan,
                 const RecentListing& recentListing, const DockerService::Client& docker,
                 std::ostream& out, std::ostream& err) {
    // One kill for all of them: one shared wait, however many there are.
    auto results = KillCore::killAll(targets, scan.containerOwners, recentListing, docker);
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
        if (!KillCore::isEnded(outcome)) allEnded = false;
    }
    if (!events.empty()) {
        const auto file = CleanLogFile::defaultFileURL();
        auto logged = CleanLogFile::appendReporting(events, file, CleanLogFile::retentionCap);
        // The processes are gone either way; the user should know the history is not.
        if (logged.status != CleanLogFile::AppendResult::Status::written)
            err << "vorlent: warning: the clean log " << Text::terminalSafe(file.string())
                << " could not be written: " << Text::terminalSafe(logged.failure) << '\n';
    }
    return allEnded ? 0 : 1;
}

}  // namespace

int runClean(const ScanResult& scan, const RecentListing& recentListing,
             const DockerService::Client& docker, std::ostream& out, std::ostream& err) {
    std::vector<ProcessItem> targets;
    for (const auto& item : scan.items) {
        if (item.bucket() == Bucket::safe && !scan.protectedPIDs.contains(item.pid))
            targets.push_back(item);
    }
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
        // Only the caller's own processes are candidates; say so rather than leave the user
        // wondering why a stray they can see is none.
        const auto owner = ProcReader::identity(pid);
        if (owner && owner->realUid && *owner->realUid != ::getuid()) {
            err << "vorlent: PID " << pid << " belongs to another user ("
                << userName(*owner->realUid) << "); nothing was signalled\n";
            return 1;
        }
        err << "vorlent: PID " << pid << " is not a stray candidate; nothing was signalled\n";
        return 1;
    }
    return endAndReport({*it}, scan, recentListing, docker, out, err);
}

}  // namespace vorlent::cli
