// `vorlent clean` and `vorlent kill <pid>`: end scanned candidates and log what was ended, in
// the same clean log the app keeps.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>
#include <vector>

#include "Commands.h"
#include "vorlent/CleanEvent.h"
#include "vorlent/CleanLogFile.h"
#include "vorlent/KillCore.h"

namespace vorlent::cli {
namespace {

using KillCore::KillOutcome;

// Each kill mostly sleeps through its grace period, so they run side by side; the bound only
// keeps a huge sweep from starting thousands of threads at once.
constexpr std::size_t maxParallelKills = 64;

std::vector<KillOutcome> killAll(const std::vector<ProcessItem>& targets,
                                 const ContainerOwners& owners) {
    std::vector<KillOutcome> outcomes(targets.size(), KillOutcome::notKilled);
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < targets.size(); i = next++)
            outcomes[i] = KillCore::kill(targets[i], owners);
    };
    std::vector<std::thread> threads;
    std::size_t count = std::min(targets.size(), maxParallelKills);
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    return outcomes;
}

// One line per target, then the confirmed ones go to the clean log. Exit status 1 when any
// target was not ended.
int endAndReport(const std::vector<ProcessItem>& targets, const ScanResult& scan, std::ostream& out,
                 std::ostream& err) {
    auto outcomes = killAll(targets, scan.containerOwners);
    auto now = std::chrono::system_clock::now();
    std::vector<CleanEvent> events;
    bool allEnded = true;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        bool ended = outcomes[i] == KillOutcome::confirmed;
        out << targets[i].pid << "  " << targets[i].displayLabel() << "  "
            << (ended ? "ended" : "not ended") << '\n';
        if (ended)
            events.push_back(makeCleanEvent(targets[i], scan.cwds, now));
        else
            allEnded = false;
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

int runClean(const ScanResult& scan, std::ostream& out, std::ostream& err) {
    std::vector<ProcessItem> targets;
    for (const auto& item : scan.candidates) {
        if (item.bucket() == Bucket::safe && !scan.protectedPIDs.contains(item.pid))
            targets.push_back(item);
    }
    if (targets.empty()) {
        out << "Nothing to clean.\n";
        return 0;
    }
    return endAndReport(targets, scan, out, err);
}

int runKill(const ScanResult& scan, Pid pid, std::ostream& out, std::ostream& err) {
    auto it = std::find_if(scan.candidates.begin(), scan.candidates.end(),
                           [&](const ProcessItem& item) { return item.pid == pid; });
    if (it == scan.candidates.end()) {
        err << "vorlent: PID " << pid << " is not a stray candidate; nothing was signalled\n";
        return 1;
    }
    return endAndReport({*it}, scan, out, err);
}

}  // namespace vorlent::cli
