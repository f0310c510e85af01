#pragma once
// The reads the system makes about processes, as records. The default source on Linux is the
// built-in /proc reader; VORLENT_PROCESS_SOURCE=external selects /bin/ps and lsof instead, whose
// output the parsers turn into the same records. Every read says whether it failed, so that a
// tool that could not run is never taken for one that found nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorlent/CwdPaths.h"
#include "vorlent/Listening.h"
#include "vorlent/ListingRead.h"
#include "vorlent/OpenFile.h"
#include "vorlent/ProcessItem.h"
#include "vorlent/ProcessTable.h"
#include "vorlent/ReadResult.h"
#include "vorlent/ScanCore.h"
#include "vorlent/Shell.h"

namespace vorlent::ProcReader {
class Reader;
// Which processes the listing reads the facts of (see ProcReader.h).
using ProspectFilter = std::function<bool(std::string_view command)>;
}  // namespace vorlent::ProcReader

// The reads that the built-in reader answers better with what it saw before (recent CPU use,
// the listing's snapshot, where sockets were found) take the caller's ProcReader::Reader; the
// forms without one read with a fresh reader, as a first read would.
namespace vorlent::ProcessSource {

enum class Kind { builtIn, external };

// Read from VORLENT_PROCESS_SOURCE on every call ("external" selects the tools).
Kind current();

// Every process, or why they could not be read: /proc unreadable or showing no process, ps
// failing, timing out or listing nothing. From the tools, each record's start time is read
// from /proc right after ps answered.
ListingRead readListing(ProcReader::Reader& reader, Kind kind = current());
// The same, with the built-in reader taking the prospects' facts with the listing.
ListingRead readListing(ProcReader::Reader& reader, const ProcReader::ProspectFilter& prospects,
                        Kind kind = current());
ListingRead readListing(Kind kind = current());
// `ps -axww -o pid=,ppid=,etime=,tty=,pcpu=,rss=,args=`, run in a locale that keeps the bytes.
Shell::Result runPS();
// Whether ps's run gave a listing, and its records (pure, for tests): a tool that failed or
// printed nothing did not. The records have no start times.
ListingRead listingOfTool(Shell::Result run);
// ps's records given the start times read after it answered (pure, for tests), ps having been
// started at `psStarted` and the start times read by `now` (seconds since boot), start times in
// clock ticks of ticksPerSecond: a record whose process started after ps began and is younger
// than ps said is another process that took the PID, and is dropped; an age beyond the uptime
// (procps's for a process that began while it ran) reads as 0.
void reconcileAges(std::vector<ProcessRecord>& records, double psStarted, double now,
                   long ticksPerSecond);
// Each process's parent and short name (`ps -axo pid=,ppid=,comm=`). With a reader, from its
// latest listing when that is recent.
ReadResult<ProcessTable> processTable(const ProcReader::Reader& reader, Kind kind = current());
ReadResult<ProcessTable> processTable(Kind kind = current());
// Each of pids' working directory (`lsof -a -p P1,P2 -d cwd -Fpn`); a process whose folder
// cannot be read is left out.
ReadResult<CwdPaths> cwds(const std::vector<Pid>& pids, Kind kind = current());
// The same, answered from the reader's latest listing for the prospects it read.
ReadResult<CwdPaths> cwds(const ProcReader::Reader& reader, const std::vector<Pid>& pids,
                          Kind kind = current());
// The open files of one process for the details block (`lsof -p PID -Fftn`).
ReadResult<std::vector<OpenFile>> openFiles(Pid pid, Kind kind = current());
// Every port these processes listen on over TCP (`lsof -a -p P1,P2 -nP -iTCP -sTCP:LISTEN`).
ReadResult<ListeningMap> listenersOf(ProcReader::Reader& reader, const std::vector<Pid>& pids,
                                     Kind kind = current());
ReadResult<ListeningMap> listenersOf(const std::vector<Pid>& pids, Kind kind = current());

// What the tools' runs give, through the parsers (pure, for tests). A run that failed (not
// started, killed at its deadline, an error status) is a failed read, whatever it printed:
// lsof runs with -Q, so a search that finds nothing still ends well. ps listing no process at
// all is a failure too (ps itself is one), and so is lsof naming no process for open files.
ReadResult<ProcessTable> processTableOfTool(Shell::Result run);
ReadResult<CwdPaths> cwdsOfTool(Shell::Result run);
ReadResult<std::vector<OpenFile>> openFilesOfTool(Shell::Result run);
// Listener lines of the given PIDs only when pids is given.
ReadResult<ListeningMap> listenersOfTool(
    Shell::Result run, const std::optional<std::vector<Pid>>& pids = std::nullopt);

// What a real scan needs beyond the listing (see ScanCore::ScanContext): each candidate's
// program and whether its real user is ours, read from /proc with either source (the tools
// have no column for the executable; comm is cut at 15 bytes and retitled by tmux and
// others); every port its processes listen on; the registered ports, read afresh. The context
// reads through reader, which must outlive it.
ScanCore::ScanContext scanContext(ProcReader::Reader& reader, ScanCore::PidSet containerPIDs,
                                  Kind kind = current());

// Fixed tool locations, never the search path.
inline constexpr const char* psPath = "/bin/ps";
// /usr/bin/lsof (Debian), then /usr/sbin/lsof; absent when neither exists.
std::optional<std::string> lsofPath();

}  // namespace vorlent::ProcessSource
