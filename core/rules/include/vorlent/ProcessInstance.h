#pragma once
// Which process a PID names. The kernel hands a freed PID to the next process that asks, so a
// PID alone may name a newcomer by the time anything acts on it; the PID together with the
// process's start time names one process instance for as long as the machine runs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace vorlent {

using Pid = std::int32_t;

// When a process started: clock ticks since boot, exactly as /proc/PID/stat gives it. Every
// source keeps this one unit, so two readings of one process compare equal bit for bit and no
// conversion can round two processes into one.
struct ProcStartTime {
    std::uint64_t ticks = 0;
    auto operator<=>(const ProcStartTime&) const = default;
    // Seconds since boot, for ages; ticksPerSecond is sysconf(_SC_CLK_TCK), and 0 or less reads
    // as no time.
    double secondsSinceBoot(long ticksPerSecond) const {
        return ticksPerSecond > 0 ? static_cast<double>(ticks) / static_cast<double>(ticksPerSecond)
                                  : 0.0;
    }
};

// One process instance. An absent start time (it could not be read) is its own value: it never
// equals a known one, so an instance of unknown age never stands for one of known age.
struct ProcessInstance {
    Pid pid = 0;
    std::optional<ProcStartTime> startTime;
    auto operator<=>(const ProcessInstance&) const = default;
};

}  // namespace vorlent

template <>
struct std::hash<vorlent::ProcStartTime> {
    std::size_t operator()(const vorlent::ProcStartTime& t) const noexcept {
        return std::hash<std::uint64_t>{}(t.ticks);
    }
};

template <>
struct std::hash<vorlent::ProcessInstance> {
    std::size_t operator()(const vorlent::ProcessInstance& i) const noexcept {
        std::size_t h = std::hash<vorlent::Pid>{}(i.pid);
        if (i.startTime)
            h = h * 1000003u ^ (std::hash<vorlent::ProcStartTime>{}(*i.startTime) + 1u);
        return h;
    }
};
