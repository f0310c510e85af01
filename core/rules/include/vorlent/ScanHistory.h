#pragma once
// Per-process CPU samples of the last few scans, for recognising idle dev servers.

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vorlent/ProcessItem.h"

namespace vorlent {

struct ScanHistory {
    struct Observation {
        Pid pid = 0;
        std::optional<ProcStartTime> startTime;
        double cpuPercent = 0;
        bool operator==(const Observation&) const = default;
    };

    static constexpr int defaultWindowDepth = 5;
    static constexpr double defaultLowCPUThreshold = 1.0;
    static constexpr int defaultMinimumSamples = 3;

    int windowDepth = defaultWindowDepth;
    std::unordered_map<ProcessInstance, std::vector<double>> series;

    bool operator==(const ScanHistory&) const = default;

    explicit ScanHistory(int depth = defaultWindowDepth) : windowDepth(depth) {}

    // A new history holding exactly the keys observed (the receiver is unchanged).
    ScanHistory recording(const std::vector<Observation>& observations) const;
    std::vector<double> samples(Pid pid, const std::optional<ProcStartTime>& startTime) const;
    bool isSustainedLowCPU(Pid pid, const std::optional<ProcStartTime>& startTime,
                           double threshold = defaultLowCPUThreshold,
                           int minimumSamples = defaultMinimumSamples) const;
};

}  // namespace vorlent
