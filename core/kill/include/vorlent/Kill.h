#pragma once
// The only place that signals processes. Every signal is guarded by the start time the scan
// recorded, and is sent through a pidfd so a PID reused meanwhile can never be hit.
//
// A kill of a list is one sequence for all of it: SIGTERM to every process that may have it,
// one shared wait that ends as soon as each has gone (the pidfds report the exit), SIGKILL for
// the ones still there after the grace period (gracePeriod unless the caller gives another), and up
// to sigkillWait more for those. A process counts as ended only once it is gone; a zombie is gone.
//
// A row's own process is signalled only when all of this holds once it is pinned: the scan
// gave it a start time and that is still its start time; it is not PID 1; it runs as the
// caller's real user (root included); it is no session boundary (see below); and it still runs
// the executable the scan saw, with a command line that still gives the row's kind (its
// custom rule for a custom row). Otherwise it is not ended, and the result says why.
//
// Ending an item ends its process tree: every process below it in one reading of the process
// table taken when the kill starts, each pinned and checked against that reading's start time,
// goes through the same sequence, but only below a process that was itself signalled: a row
// whose process was refused, gone or replaced signals nothing below it. Never signalled as
// part of a tree, nor anything below them: a session boundary (a session host of
// SessionHosts: a terminal, multiplexer, remote or privileged shell, a systemd program, the
// desktop's session programs; a terminal host, which holds the master side of a
// pseudo-terminal that a live process has for its controlling terminal), a process on another
// controlling terminal than the row's own (none counts as one), a process of another user, a
// process of a container; nor this process or its ancestors. The outcome is the item's own
// process's.
//
// A process that a container owns (its PID is in containerOwners) is stopped through Docker,
// whatever its kind; it counts as ended once its pidfd reports that it has exited.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlent/Container.h"
#include "vorlent/DockerService.h"
#include "vorlent/ProcessItem.h"

namespace vorlent::ProcReader {
struct ListingSnapshot;
}

namespace vorlent::Kill {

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

// Seconds between SIGTERM and SIGKILL.
inline constexpr double gracePeriod = 2.0;
// After SIGKILL: how long a process may take to be reported gone before it counts as not
// ended.
inline constexpr double sigkillWait = 1.0;

// What became of one item.
struct KillResult {
    KillOutcome outcome = KillOutcome::notKilled;
    // Why it was not ended, in words for the user ("PID 8 now runs vim"); empty otherwise.
    std::string reason;
    bool operator==(const KillResult&) const = default;
};

// Blocks until every item has ended or its time is up: at most grace + sigkillWait on
// the signal path (longer only when file descriptors run short and the list goes in batches),
// or the Docker client's stop and the wait for the process to exit after it. Results are in
// item order. recentListing: the listing a scan just read (the command line scans, then kills
// at once); when it is at most half a second old it serves as the kill's own reading of the
// process table, otherwise /proc is read. dockerClient: the client that stops containers, the
// one whose answer gave containerOwners. grace: the seconds between SIGTERM and SIGKILL.
std::vector<KillResult> killAll(
    const std::vector<ProcessItem>& items, const ContainerOwners& containerOwners,
    std::shared_ptr<const ProcReader::ListingSnapshot> recentListing = nullptr,
    const DockerService::Client& dockerClient = {}, double grace = gracePeriod);

// True only when both are present and equal: a row without a start time is never signalled.
bool shouldSendSIGTERM(const std::optional<ProcStartTime>& expected,
                       const std::optional<ProcStartTime>& current);
bool shouldEscalateToSIGKILL(const std::optional<ProcStartTime>& snapshot,
                             const std::optional<ProcStartTime>& current);

}  // namespace vorlent::Kill
