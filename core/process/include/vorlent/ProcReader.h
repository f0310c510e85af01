#pragma once
// Built-in /proc reader: answers the process reads in-process (see ProcessSource.h), each as
// records that say whether the read failed, holding what the parsers would have made of the
// tools' output. Linux only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorlent/CwdPaths.h"
#include "vorlent/Listening.h"
#include "vorlent/ListingRead.h"
#include "vorlent/OpenFile.h"
#include "vorlent/ProcessItem.h"
#include "vorlent/ProcessTable.h"
#include "vorlent/ReadResult.h"
#include "vorlent/UniqueFd.h"

namespace vorlent {
class ProcessSource;
}

namespace vorlent::ProcReader {

// The working directory of each of pids, as its cwd link reads. Fails only when /proc cannot be
// opened; a process whose link cannot be read (another user's, a zombie, gone) is left out.
ReadResult<CwdPaths> cwds(const std::vector<Pid>& pids);
// The open files lsof would list for the details block: numbered descriptors of regular files
// (their path) and of IPv4, IPv6 and Unix sockets (their address, or path and type), each name
// once, in descriptor order. Names show control characters and bytes that are not UTF-8 as
// \xNN, as lsof does. Fails when the process's fd folder cannot be read.
ReadResult<std::vector<OpenFile>> openFiles(Pid pid);
// Every listening TCP socket (IPv4 and IPv6) of the machine, under each process that holds
// it. Fails when the table of listening sockets cannot be read.
ReadResult<ListeningMap> listeners();

// Who a process is, beyond its listing line: what it runs and whose it is.
struct Identity {
    std::string executable;  // the /proc/PID/exe link; empty when it cannot be read
    // The real user of its status file (who started it, whatever it may signal); absent when
    // the status cannot be read.
    std::optional<std::uint32_t> realUid;
    ProcStartTime startTime;  // read after the other two, so a match vouches for them
    bool operator==(const Identity&) const = default;
};
// Reads identities through one /proc handle (one per scan, not one per process).
class IdentityReader {
  public:
    IdentityReader();
    ~IdentityReader();
    IdentityReader(const IdentityReader&) = delete;
    IdentityReader& operator=(const IdentityReader&) = delete;
    // Absent when the process is gone or cannot be read.
    std::optional<Identity> read(Pid pid) const;

  private:
    UniqueFd proc_;
};
std::optional<Identity> identity(Pid pid);

// Which listed processes may be candidates, by their command column: the listing reads what
// the enumeration will ask of each of them (see ListedFacts) while it holds the process's
// folder anyway. Called on the reader's threads, so it must be safe to call concurrently. A
// superset costs a few reads per extra process; one that misses a candidate only leaves that
// candidate to be read afterwards.
using ProspectFilter = std::function<bool(std::string_view command)>;

// What the listing read of a prospect beyond its line, through the same handle on its /proc
// folder as its stat, so every figure is of the instance the listing shows.
struct ListedFacts {
    std::string executable;  // the exe link; empty when it cannot be read (a zombie's)
    std::optional<std::uint32_t> realUid;
    std::string cwd;  // empty when it cannot be read or is no absolute path
    bool operator==(const ListedFacts&) const = default;
};
// Field 22 of /proc/PID/stat, clock ticks since boot. Absent when unreadable.
std::optional<ProcStartTime> startTime(Pid pid);
// The same from a /proc/PID/stat line (split at the last ')').
std::optional<ProcStartTime> parseStatStartTime(std::string_view statLine);

// What the latest listing read of each process, so that reads following it within one scan
// answer from the same reading instead of reading /proc again.
struct ListedProcess {
    Pid pid = 0;
    Pid ppid = 0;
    std::uint64_t startTicks = 0;  // since boot, in clock ticks
    std::string comm;
    std::optional<ListedFacts> facts;  // prospects only
    // The socket descriptors of a prospect (descriptor, socket inode), in descriptor order, as
    // its fd folder showed them; absent when the listing left the folder to be read later.
    std::optional<std::vector<std::pair<int, std::uint64_t>>> sockets;
    // The process's /proc folder, still open (held by the snapshot), or -1. A handle on that
    // folder stands for that one process: once it has exited, every read through the handle
    // fails, even after its PID went to another process.
    int dir = -1;
};
struct ListingSnapshot {
    std::chrono::steady_clock::time_point takenAt;
    std::vector<ListedProcess> processes;  // by PID
    std::vector<UniqueFd> heldDirs;        // the folders the entries' dir refer to
    // The inodes of the listening sockets just before the prospects' fd folders were read;
    // absent when they could not be read.
    std::optional<std::set<std::uint64_t>> listeningBefore;
    const ListedProcess* find(Pid pid) const;
    std::optional<ProcStartTime> startTime(Pid pid) const;
    // The facts of pid, when the listing read them and pid is still the instance that started
    // at started.
    const ListedFacts* factsOf(Pid pid, const ProcStartTime& started) const;
};
class Reader;
namespace detail {
// The listing read by exactly this many threads (1: one pass on the calling thread), whatever
// the number of processes, so that tests can compare the threaded read with the plain one.
ListingRead listingWithThreads(Reader& reader, unsigned threads,
                               const ProspectFilter& prospects = {});
// The listing read from another folder standing for /proc.
ListingRead listingAt(Reader& reader, const std::string& procRoot);
}  // namespace detail

// The reads that remember what they saw, so that the next read costs less or means more: the
// recent CPU use of each process, the latest listing's snapshot, where listening sockets were
// last found. Whoever scans owns one and keeps it from scan to scan; its reads may come from
// any thread.
class Reader {
  public:
    Reader();
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Every process /proc shows, in /proc's order, with its recent CPU use (see CpuTracker) and
    // the start time from the same read of its stat file. Fails when /proc cannot be opened or
    // shows no process at all; a failed read keeps the previous snapshot and CPU readings.
    // The prospects' facts come with the snapshot (see ProspectFilter).
    ListingRead readListing(const ProspectFilter& prospects = {});
    // The listing of these processes only, read as readListing reads each, in PID order (one
    // that is gone or cannot be read is left out), with its own snapshot. The snapshot is
    // handed back, not kept: latestListing and processTable stay answers about the whole
    // machine. An empty listing is no failure here; only a /proc that cannot be opened is.
    struct PartialListing {
        ListingRead listing;
        std::shared_ptr<const ListingSnapshot> snapshot;
    };
    PartialListing readListingOf(std::vector<Pid> pids);
    // Each process's parent and comm (escaped as the listing escapes text, then cut to its last
    // path component, as the table's parser labels ps's comm), from the latest listing when
    // that is at most maxListingAge old. Fails when /proc cannot be opened.
    ReadResult<ProcessTable> processTable(
        std::chrono::steady_clock::duration maxListingAge = std::chrono::seconds(1)) const;
    // The latest listing's snapshot when it is at most maxAge old; null otherwise.
    std::shared_ptr<const ListingSnapshot> latestListing(
        std::chrono::steady_clock::duration maxAge = std::chrono::seconds(1)) const;

    // The ports of the listening TCP sockets (IPv4 and IPv6) these processes hold. The sockets
    // come from one sock_diag dump and only these processes' fd folders are read, so the cost
    // follows the number of PIDs asked about, not of processes. While the table of listening
    // sockets stays the same, what a process instance held is what it holds, and its fd folder
    // is not read again. Fails when the table of listening sockets cannot be read; a process
    // whose fd folder cannot be read (gone, another user's) is left out.
    ReadResult<ListeningMap> listenersOf(const std::vector<Pid>& pids);
    // The working directories of pids as cwds() reads them, answered from the latest listing
    // for the prospects it read.
    ReadResult<CwdPaths> cwds(const std::vector<Pid>& pids) const;

    struct State;

  private:
    friend ListingRead detail::listingWithThreads(Reader&, unsigned, const ProspectFilter&);
    friend ListingRead detail::listingAt(Reader&, const std::string&);
    std::unique_ptr<State> state_;
};

// The process source over one Reader of its own (see ProcessSource.h), which it keeps from
// read to read: what the last listing saw answers the table and the kill's reading, and where
// sockets were found is not looked for again.
std::shared_ptr<ProcessSource> makeSource();

// The pieces of the listing that are pure, so that shapes no live process can show here
// (high pts numbers, odd bytes in argv) can be checked on fixed input.

// tty_nr of /proc/PID/stat to a terminal name ("pts/3", "tty1", "ttyS0", "?" for none).
// Absent for a device that needs a look-up in /dev.
std::optional<std::string> ttyText(std::uint64_t ttyNr);
// The command column: cmdline with its NULs as spaces; "[comm]" when cmdline is empty (kernel
// threads, zombies), with " <defunct>" for a zombie. Bytes are escaped as procps escapes them,
// so both sources give the same text: valid UTF-8 keeps its characters and shows control
// characters as "?"; from the first byte that cannot start a UTF-8 sequence on, every byte from
// 0x80 shows as "?" and control bytes as ".".
std::string argsText(std::string_view cmdline, std::string_view comm, bool zombie);

// Recent CPU use per process instance. ps prints the average over a process's whole life, so a
// dev server that was busy while it started never looks idle; the listing reports the share
// of one CPU used since the previous reading of the same instance (PID and start time) instead,
// and the lifetime average for a first reading. Readings less than minWindow apart repeat the
// last figure, since a few clock ticks over a few milliseconds say nothing.
class CpuTracker {
  public:
    static constexpr double minWindow = 1.0;  // seconds

    // cpuTicks: utime + stime; startTicks: start time since boot; times in clock ticks.
    // now: seconds since boot. Records the instance as seen in the current pass.
    double sample(Pid pid, std::uint64_t startTicks, std::uint64_t cpuTicks, double now,
                  long ticksPerSecond);
    // Forgets every instance that the pass just ended did not see: only live ones are kept.
    void endPass();
    std::size_t size() const { return readings_.size(); }

  private:
    struct Reading {
        std::uint64_t cpuTicks = 0;
        double at = 0;
        double percent = 0;
        bool seen = false;
    };
    std::unordered_map<ProcessInstance, Reading> readings_;
};

}  // namespace vorlent::ProcReader
