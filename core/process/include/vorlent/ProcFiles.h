#pragma once
// The /proc file layer shared by the process reader and the kill core: handles, bounded reads,
// the walk over process directories, and the one parser of /proc/PID/stat.

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <cstdio>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "vorlent/Parsing.h"
#include "vorlent/ProcessItem.h"
#include "vorlent/ReadResult.h"
#include "vorlent/UniqueFd.h"

namespace vorlent::ProcFiles {

UniqueFd openProc();
UniqueFd openAt(int dir, const char* name, int flags);

// Reads a whole small file into buf (without a terminator); -1 when it cannot be read.
// procfs hands out these files whole: a read that returns less than was asked for has reached
// the end, which saves the second read that would only return 0.
ssize_t readSmall(int dir, const char* name, char* buf, std::size_t cap);

// Reads a whole file of any size into out (replacing it); false when it cannot be opened.
// Per-process files come whole, so a short read is the end there; the tables under net/ are
// handed out a page at a time and must be read until the kernel returns 0 (untilEof).
bool readAll(int dir, const char* name, std::string& out, bool untilEof = false);

// How a read of a small file went. Running out of descriptors is told apart from a file that
// cannot be read: the one says nothing about the process, the other that it has gone or
// hides its files.
enum class SmallRead { unreadable, noDescriptors, ok };
using SmallFile = ReadResult<std::string, SmallRead>;

// A file of a line or a few, relative to dir (AT_FDCWD: by path), cut off at smallFileCap
// bytes; failed, with an empty value, when it cannot be opened or read.
inline constexpr std::size_t smallFileCap = 64 * 1024;
SmallFile readSmallFileAt(int dir, const char* name);
SmallFile readSmallFile(const std::string& path);

// "/proc/PID/file".
std::string pidPath(Pid pid, const char* file);

// Calls f(name) for each entry of an open directory, "." and ".." left out. An f that returns
// bool stops the walk by returning false; forEachEntry then returns false too.
template <typename F>
bool forEachEntry(int dir, F&& f) {
    alignas(dirent64) char buf[8192];
    for (;;) {
        ssize_t n = ::getdents64(dir, buf, sizeof buf);
        if (n <= 0) return true;
        for (ssize_t off = 0; off < n;) {
            auto* d = reinterpret_cast<dirent64*>(buf + off);
            off += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            if constexpr (std::is_same_v<decltype(f(name)), bool>) {
                if (!f(name)) return false;
            } else {
                f(name);
            }
        }
    }
}

// Calls f(pid, name) for every process directory of /proc, in /proc's order; an f that
// returns bool stops the walk by returning false.
template <typename F>
void forEachPid(int proc, F&& f) {
    forEachEntry(proc, [&](const char* name) {
        if (name[0] < '1' || name[0] > '9') return true;
        auto pid = Parsing::signedDecimal<Pid>(name);
        if (!pid) return true;
        if constexpr (std::is_same_v<decltype(f(*pid, name)), bool>) {
            return f(*pid, name);
        } else {
            f(*pid, name);
            return true;
        }
    });
}

double secondsSinceBoot();
// Clock ticks per second and the page size in KiB, with the usual values when the system
// does not say.
long ticksPerSecond();
long pageKiB();

struct Stat {
    std::string_view comm;
    char state = '?';
    Pid ppid = 0;
    std::int64_t ttyNr = 0;
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    std::uint64_t startTicks = 0;
    std::int64_t rssPages = 0;
};

// A /proc/PID/stat line. The command name may hold spaces and parentheses of its own, so the
// fields start after the last ')' of the line. False when the line is cut short (fewer than
// the 24 fields up to the resident set size) or the parent or start time is not a number: those
// two name the process. comm points into line.
bool parseStat(std::string_view line, Stat& st);

// Calls f(pid, stat) for every process of /proc whose stat file reads and parses, in /proc's
// order; one that is gone or cut short is passed over. The stat's comm points into a buffer
// that the next call reuses.
template <typename F>
void forEachStat(int proc, F&& f) {
    char path[32];
    char buf[2048];
    forEachPid(proc, [&](Pid pid, const char*) {
        std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
        const ssize_t n = readSmall(proc, path, buf, sizeof buf);
        Stat st;
        if (n > 0 && parseStat(std::string_view(buf, static_cast<std::size_t>(n)), st)) f(pid, st);
    });
}

// The value of one "Key:" line of a /proc/PID/status text, its leading tabs and spaces left
// out; absent when there is no such line.
std::optional<std::string_view> statusField(std::string_view status, std::string_view key);
// The real user of a status text: the first number of its Uid line.
std::optional<std::uint32_t> realUidFromStatus(std::string_view status);

// The start time in a process's stat file, named relative to dir ("PID/stat" under an open
// /proc, or a path with AT_FDCWD); absent when it cannot be read or parsed.
std::optional<ProcStartTime> startTimeAt(int dir, const char* statFile);

}  // namespace vorlent::ProcFiles
