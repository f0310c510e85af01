#pragma once
// The process source that runs /bin/ps and lsof, and the pure functions that turn their runs
// into records (for tests and fuzzers: no process is read by them).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorlent/CwdPaths.h"
#include "vorlent/Listening.h"
#include "vorlent/ListingRead.h"
#include "vorlent/OpenFile.h"
#include "vorlent/ProcessItem.h"
#include "vorlent/ProcessSource.h"
#include "vorlent/ProcessTable.h"
#include "vorlent/ReadResult.h"
#include "vorlent/Shell.h"

namespace vorlent::PsLsof {

// ps and lsof for every read: `ps -axww -o pid=,ppid=,etime=,tty=,pcpu=,rss=,args=` for the
// listing (each record's start time read from /proc right after ps answered),
// `ps -axo pid=,ppid=,comm=` for the table, `lsof -a -p P1,P2 -d cwd -Fpn` for working
// directories, `lsof -p PID -Fftn` for open files and `lsof -a -p P1,P2 -nP -iTCP
// -sTCP:LISTEN` for listeners. It keeps nothing between reads.
std::shared_ptr<ProcessSource> makeSource();

// The listing's ps run, in a locale that keeps the bytes.
Shell::Result runPS();
// Whether ps's run gave a listing, and its records: a tool that failed or printed nothing did
// not. The records have no start times.
ListingRead listingOfTool(Shell::Result run);
// ps's records given the start times read after it answered, ps having been started at
// `psStarted` and the start times read by `now` (seconds since boot), start times in clock
// ticks of ticksPerSecond: a record whose process started after ps began and is younger than
// ps said is another process that took the PID, and is dropped; an age beyond the uptime
// (procps's for a process that began while it ran) reads as 0.
void reconcileAges(std::vector<ProcessRecord>& records, double psStarted, double now,
                   long ticksPerSecond);

// What the tools' runs give, through the parsers. A run that failed (not started, killed at
// its deadline, an error status) is a failed read, whatever it printed: lsof runs with -Q, so
// a search that finds nothing still ends well. ps listing no process at all is a failure too
// (ps itself is one), and so is lsof naming no process for open files.
ReadResult<ProcessTable> processTableOfTool(Shell::Result run);
ReadResult<CwdPaths> cwdsOfTool(Shell::Result run);
ReadResult<std::vector<OpenFile>> openFilesOfTool(Shell::Result run);
// Listener lines of the given PIDs only when pids is given.
ReadResult<ListeningMap> listenersOfTool(
    Shell::Result run, const std::optional<std::vector<Pid>>& pids = std::nullopt);

// Fixed tool locations, never the search path.
inline constexpr const char* psPath = "/bin/ps";
// /usr/bin/lsof (Debian), then /usr/sbin/lsof; absent when neither exists.
std::optional<std::string> lsofPath();

}  // namespace vorlent::PsLsof
