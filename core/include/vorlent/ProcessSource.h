#pragma once
// The reads the system makes about processes, as records. The default source on Linux is the
// built-in /proc reader; VORLENT_PROCESS_SOURCE=external selects /bin/ps and lsof instead, whose
// text the parsers turn into the same records.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorlent/ListingRead.h"
#include "vorlent/ProcessItem.h"
#include "vorlent/ScanCore.h"
#include "vorlent/Shell.h"

namespace vorlent::ProcReader {
class Reader;
}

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
ListingRead readListing(Kind kind = current());
// `ps -axww -o pid=,ppid=,etime=,tty=,pcpu=,rss=,args=`, run in a locale that keeps the bytes.
Shell::Result runPS();
// Whether ps's run gave a listing, and its records (pure, for tests): a tool that failed or
// printed nothing did not. The records have no start times.
ListingRead listingOfTool(Shell::Result run);
// `ps -axo pid=,ppid=,comm=`
// With a reader, from its latest listing when that is recent.
std::string processTable(const ProcReader::Reader& reader, Kind kind = current());
std::string processTable(Kind kind = current());
// `lsof -a -p P1,P2 -d cwd -Fpn`
std::string cwds(const std::vector<Pid>& pids, Kind kind = current());
// `lsof -p PID -Fftn`
std::string openFiles(Pid pid, Kind kind = current());
// `lsof -nPi -sTCP:LISTEN`
std::string listeners(Kind kind = current());
// The same, where only sockets on these ports matter: the built-in reader leaves the others
// out and shows each wanted socket with one of its holders (see ProcReader::listeners); the
// tools' output is the full table.
std::string listeners(ProcReader::Reader& reader, const std::set<std::int64_t>& ports,
                      Kind kind = current());
std::string listeners(const std::set<std::int64_t>& ports, Kind kind = current());

// `lsof -a -p P1,P2 -nP -iTCP -sTCP:LISTEN`: every listening TCP socket these processes hold.
std::string listenersOf(ProcReader::Reader& reader, const std::vector<Pid>& pids,
                        Kind kind = current());
std::string listenersOf(const std::vector<Pid>& pids, Kind kind = current());

// What a real scan needs beyond the listing (see ScanCore::ScanContext): each candidate's
// program and whether we may signal it, read from /proc with either source (the tools have no
// column for the executable; comm is cut at 15 bytes and retitled by tmux and others); every
// port its processes listen on; the registered ports, read afresh. The context reads through
// reader, which must outlive it.
ScanCore::ScanContext scanContext(ProcReader::Reader& reader, ScanCore::PidSet containerPIDs,
                                  Kind kind = current());

// Fixed tool locations, never the search path.
inline constexpr const char* psPath = "/bin/ps";
// /usr/bin/lsof (Debian), then /usr/sbin/lsof; absent when neither exists.
std::optional<std::string> lsofPath();

}  // namespace vorlent::ProcessSource
