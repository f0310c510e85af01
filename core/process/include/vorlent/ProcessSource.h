#pragma once
// Where the reads about processes come from, as records. A program picks one source when it
// starts and hands it to everything that reads processes: the built-in /proc reader (the
// default), or /bin/ps and lsof (VORLENT_PROCESS_SOURCE=external), whose output the parsers
// turn into the same records. Every read says whether it failed, so that a tool that could not
// run is never taken for one that found nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "vorlent/CwdPaths.h"
#include "vorlent/Listening.h"
#include "vorlent/ListingRead.h"
#include "vorlent/OpenFile.h"
#include "vorlent/ProcessItem.h"
#include "vorlent/ProcessTable.h"
#include "vorlent/ReadResult.h"
#include "vorlent/ScanRules.h"

namespace vorlent::ProcReader {
class Reader;
struct ListingSnapshot;
// Which processes the listing reads the facts of (see ProcReader.h).
using ProspectFilter = std::function<bool(std::string_view command)>;
}  // namespace vorlent::ProcReader

namespace vorlent {

// A source may remember what it read before (recent CPU use, the latest listing, where
// sockets were found), so one is kept from scan to scan; its reads may come from any thread.
class ProcessSource {
  public:
    enum class Kind { builtIn, external };

    virtual ~ProcessSource() = default;
    virtual Kind kind() const = 0;

    // Every process, or why they could not be read: /proc unreadable or showing no process, ps
    // failing, timing out or listing nothing. Each record carries its start time. The built-in
    // reader also reads the prospects' facts with the listing (see ProcReader::ProspectFilter).
    virtual ListingRead readListing(const ProcReader::ProspectFilter& prospects) = 0;
    ListingRead readListing() { return readListing({}); }
    // Each process's parent and short name.
    virtual ReadResult<ProcessTable> processTable() = 0;
    // Each of pids' working directory; a process whose folder cannot be read is left out.
    virtual ReadResult<CwdPaths> cwds(const std::vector<Pid>& pids) = 0;
    // The open files of one process, for the details block.
    virtual ReadResult<std::vector<OpenFile>> openFiles(Pid pid) = 0;
    // Every port these processes listen on over TCP; a process that is gone or cannot be read
    // is left out.
    virtual ReadResult<ListeningMap> listenersOf(const std::vector<Pid>& pids) = 0;
    // The latest listing's parents and start times when it is at most a second old, for a
    // kill that follows the scan at once (Kill::killAll); null otherwise, or when the
    // source keeps none.
    virtual std::shared_ptr<const ProcReader::ListingSnapshot> recentListing() const = 0;
    // The latest listing when it is at most maxAge old, with the facts it read; null when the
    // source keeps none.
    virtual std::shared_ptr<const ProcReader::ListingSnapshot> latestListing(
        std::chrono::steady_clock::duration maxAge) const = 0;
    // The built-in reader, for a read of a part of the machine (ScanRun::runAround); null for a
    // source that can only read the whole of it.
    virtual ProcReader::Reader* reader() { return nullptr; }

    // What a real scan needs beyond the listing (see ScanRules::ScanContext): each candidate's
    // program and whether its real user is ours, read from /proc whichever the source (the
    // tools have no column for the executable; comm is cut at 15 bytes and retitled by tmux
    // and others); every port its processes listen on, through this source, which must
    // outlive the context; the registered ports, read afresh.
    ScanRules::ScanContext scanContext(ScanRules::PidSet containerPIDs);
};

std::shared_ptr<ProcessSource> makeProcessSource(ProcessSource::Kind kind);

// The source a value of VORLENT_PROCESS_SOURCE names: unset or empty is the built-in reader,
// "external" the tools; anything else is an error that says so, never a silent default.
ReadResult<ProcessSource::Kind> processSourceKind(const char* value);
// The source the environment names, made; the error when it names none.
ReadResult<std::shared_ptr<ProcessSource>> processSourceFromEnvironment();

}  // namespace vorlent
