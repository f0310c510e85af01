/*
 * Keeps the latest CPU readings of each process across scans, oldest first, and tells whether all
 * of them are low; each scan yields a new history and leaves the old one as it was.
 */
#include "vorlent/ScanHistory.h"

#include <span>

namespace vorlent {

ScanHistory ScanHistory::recording(const std::vector<Observation>& observations) const {
    ScanHistory next(windowDepth);
    // A negative depth keeps nothing, like a depth of 0.
    const std::size_t depth = windowDepth > 0 ? static_cast<std::size_t>(windowDepth) : 0;
    // A process absent from this scan is not carried over, so its readings start afresh if it
    // returns.
    for (const auto& observation : observations) {
        // With the start time in the key, a reused PID does not inherit another process's
        // readings.
        const ProcessInstance key{observation.pid, observation.startTime};
        std::vector<double> window;
        if (const auto old = series.find(key); old != series.end()) window = old->second;
        window.push_back(observation.cpuPercent);
        if (window.size() > depth) {
            // The oldest go first: at depth 3, a fourth reading drops the first.
            window.erase(window.begin(),
                         window.begin() + static_cast<std::ptrdiff_t>(window.size() - depth));
        }
        next.series[key] = std::move(window);
    }
    return next;
}

std::vector<double> ScanHistory::samples(Pid pid,
                                         const std::optional<ProcStartTime>& startTime) const {
    const auto found = series.find(ProcessInstance{pid, startTime});
    if (found == series.end()) return {};
    return found->second;
}

bool ScanHistory::isSustainedLowCPU(Pid pid, const std::optional<ProcStartTime>& startTime,
                                    double threshold, int minimumSamples) const {
    const auto found = series.find(ProcessInstance{pid, startTime});
    const std::span<const double> window =
        found == series.end() ? std::span<const double>{} : std::span<const double>(found->second);
    // With a minimum of 0 or less, an unknown process passes as low.
    if (static_cast<long long>(window.size()) < minimumSamples) return false;
    for (double sample : window) {
        // Written as a negation so that a NaN reading also fails.
        if (!(sample < threshold)) return false;
    }
    return true;
}

}  // namespace vorlent
