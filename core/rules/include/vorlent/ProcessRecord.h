#pragma once
// One process as the listing shows it, read from /proc or parsed from ps.

#include <cstdint>
#include <optional>
#include <string>

#include "vorlent/ProcessItem.h"

namespace vorlent {

struct ProcessRecord {
    Pid pid = 0;
    Pid ppid = 0;
    // From the same read as the rest of the record, so a PID handed to a new process since
    // cannot pair this record with the newcomer; absent when the source cannot tell (ps has
    // no column for it).
    std::optional<ProcStartTime> startTime;
    // Both figures are finite: the reader computes them from clock ticks and the ps adapter
    // reads unreadable or non-finite text as 0, since a NaN would poison every sum and sort.
    double elapsed = 0;      // whole seconds since it started
    std::string tty = "?";   // terminal name ("pts/3"); "?" for none
    double cpuPercent = 0;   // recent share of one CPU
    std::int64_t rssKB = 0;  // resident memory
    // argv joined by spaces, escaped as ps escapes it ("[comm]" for an empty one) and trimmed,
    // so both sources give the same text for the same process.
    std::string command;
    bool operator==(const ProcessRecord&) const = default;
};

}  // namespace vorlent
