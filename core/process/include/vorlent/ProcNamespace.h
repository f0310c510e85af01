#pragma once
// How /proc and the PIDs others report relate to this process's own PID namespace. A PID
// means a process only in the namespace whose numbering it was taken from: /proc mounted by
// another namespace (after `unshare --pid` without a fresh mount) names other processes than
// the pidfds opened here would reach, and a Docker daemon outside our namespace reports PIDs
// of its own numbering. Linux only.

#include <chrono>
#include <optional>
#include <string>

#include "vorlent/ProcessItem.h"

namespace vorlent::ProcNamespace {

// Why /proc is not this process's own (its /proc/self is not getpid()), or cannot be told to
// be; absent when it is. While it is not, no PID read from it may be signalled.
std::optional<std::string> foreignProcReason();

// How many PID namespaces below ours the process lives, from the NSpid line of its status
// (readable for every user's processes): 0 in ours, 1 in a child of ours, as a container's
// main process is. Absent when the process cannot be read.
std::optional<int> depthBelowOurs(Pid pid);
// The depth from a status file's text; absent without an NSpid line.
std::optional<int> depthFromStatus(std::string_view status);

// When the process started, on the wall clock (its start since boot, placed on the clock of
// this moment). Absent when it cannot be read.
std::optional<std::chrono::system_clock::time_point> wallClockStart(Pid pid);

}  // namespace vorlent::ProcNamespace
