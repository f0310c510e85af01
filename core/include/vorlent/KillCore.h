#pragma once
// The only place that signals processes. Every signal is guarded by the start time the scan
// recorded, and is sent through a pidfd so a PID reused meanwhile can never be hit.
//
// A kill of a list is one sequence for all of it: SIGTERM to every process, one shared wait
// that ends as soon as each has gone (the pidfds report the exit), SIGKILL for the ones still
// there after gracePeriod, and up to sigkillWait more for those. A process counts as ended
// only once it is gone; a zombie is gone.
//
// Ending an item ends its process tree: every process below it in one reading of the process
// table taken when the kill starts, each pinned and checked against that reading's start time,
// goes through the same sequence. Never signalled as part of a tree: a session host (a
// terminal, multiplexer, remote or privileged shell), a process of another user, a process of
// a container, nor anything below those; nor this process or its ancestors. The outcome is
// the item's own process's.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vorlent/Container.h"
#include "vorlent/DockerService.h"
#include "vorlent/ProcessItem.h"

namespace vorlent::ProcReader {
struct ListingSnapshot;
}

namespace vorlent::KillCore {

enum class KillOutcome {
    confirmed,  // this call ended it: the caller logs it
    notKilled,  // refused, or still there after SIGKILL
    // Gone, but not through this call: another Vorlent held the claim on it and ended it, or
    // it had already exited before it could be signalled. Counts as ended; logged by no one
    // here (the other Vorlent logs its own).
    endedElsewhere,
};

// The process is gone, whoever ended it.
constexpr bool isEnded(KillOutcome outcome) {
    return outcome != KillOutcome::notKilled;
}

inline constexpr double gracePeriod = 2.0;
// After SIGKILL: how long a process may take to be reported gone before it counts as not
// ended.
inline constexpr double sigkillWait = 1.0;

// Blocks until every item has ended or its time is up: at most gracePeriod + sigkillWait on
// the signal path (longer only when file descriptors run short and the list goes in batches),
// or the Docker client's stop. Outcomes are in item order. recentListing: the listing a scan
// just read (the command line scans, then kills at once); when it is at most half a second
// old it serves as the kill's own reading of the process table, otherwise /proc is read.
// dockerClient: the client that stops containers, the one whose answer gave containerOwners.
std::vector<KillOutcome> killAll(
    const std::vector<ProcessItem>& items, const ContainerOwners& containerOwners,
    std::shared_ptr<const ProcReader::ListingSnapshot> recentListing = nullptr,
    const DockerService::Client& dockerClient = {});
// killAll of one item.
KillOutcome kill(const ProcessItem& item, const ContainerOwners& containerOwners,
                 const DockerService::Client& dockerClient = {});
// The signal sequence for one PID (no Docker path).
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
