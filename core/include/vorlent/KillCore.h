#pragma once
// The only place that signals processes. Every signal is guarded by the start time the scan
// recorded, and is sent through a pidfd so a PID reused meanwhile can never be hit.

#include <optional>
#include <string_view>

#include "vorlent/Container.h"
#include "vorlent/ProcessItem.h"

namespace vorlent::KillCore {

enum class KillOutcome { confirmed, notKilled };

inline constexpr double gracePeriod = 2.0;

// Blocks: the grace period on the signal path, or the Docker client's stop.
KillOutcome kill(const ProcessItem& item, const ContainerOwners& containerOwners);
KillOutcome killPosix(Pid pid, const std::optional<ProcStartTime>& expected);

// Field 22 of /proc/PID/stat, clock ticks since boot, as sec and usec. Absent when unreadable.
std::optional<ProcStartTime> startTime(Pid pid);
// Pure parser of a /proc/PID/stat line (split at the last ')').
std::optional<ProcStartTime> parseStatStartTime(std::string_view statLine, long ticksPerSecond);

bool shouldSendSIGTERM(const std::optional<ProcStartTime>& expected,
                       const std::optional<ProcStartTime>& current);
bool shouldEscalateToSIGKILL(const std::optional<ProcStartTime>& snapshot,
                             const std::optional<ProcStartTime>& current);

}  // namespace vorlent::KillCore
