/*
 * Opens and reads small /proc files and picks figures out of their text. Reads by name go through
 * openAt, whose UniqueFd holds the descriptor, and there are three kinds: into the caller's
 * buffer, into a growing string, and into a capped string that says why it failed. startTimeAt
 * joins the first kind to parseStat. The text functions read no file, so they work on any text
 * handed to them.
 */
#include "vorlent/ProcFiles.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vorlent::ProcFiles {

UniqueFd openProc() {
    return UniqueFd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// O_CLOEXEC keeps the descriptor out of programs started later, and O_NOCTTY keeps an opened
// terminal from becoming the controlling one.
UniqueFd openAt(int dir, const char* name, int flags) {
    return UniqueFd(::openat(dir, name, flags | O_CLOEXEC | O_NOCTTY));
}

// Returns the number of bytes read, or -1. Text longer than cap is cut without a sign, and no
// terminating zero is added.
ssize_t readSmall(int dir, const char* name, char* buf, std::size_t cap) {
    UniqueFd fd = openAt(dir, name, O_RDONLY);
    if (!fd) return -1;
    std::size_t len = 0;
    while (len < cap) {
        const std::size_t want = cap - len;
        ssize_t n = ::read(fd.get(), buf + len, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        len += static_cast<std::size_t>(n);
        // A read that comes back short is taken as the end, which saves one more read just to see
        // 0. A 300-byte file in a 2048-byte buffer takes a single read.
        if (n == 0 || static_cast<std::size_t>(n) < want) break;
    }
    return static_cast<ssize_t>(len);
}

// The string itself is the read buffer, so a caller that passes the same one again reuses its
// memory. Set untilEof for a file whose short reads do not mean its end. On failure out is left
// empty.
bool readAll(int dir, const char* name, std::string& out, bool untilEof) {
    out.clear();
    UniqueFd fd = openAt(dir, name, O_RDONLY);
    if (!fd) return false;
    std::size_t len = 0;
    for (;;) {
        // Leaves at least 4096 bytes free for each read: after a full first read len is 4096 and
        // the string grows to 8192.
        if (out.size() < len + 4096) out.resize(len + 4096);
        const std::size_t want = out.size() - len;
        ssize_t n = ::read(fd.get(), out.data() + len, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.clear();
            return false;
        }
        len += static_cast<std::size_t>(n);
        if (n == 0 || (!untilEof && static_cast<std::size_t>(n) < want)) break;
    }
    // Drops the zero-filled tail that the last read did not reach.
    out.resize(len);
    return true;
}

namespace {

SmallFile unreadSmallFile(const char* name, int error, SmallRead status) {
    return {{}, std::string(name) + ": " + std::system_category().message(error), status};
}

}  // namespace

// Reads until a read returns 0 or smallFileCap bytes are held; a longer file is cut there and
// still reported as ok.
SmallFile readSmallFileAt(int dir, const char* name) {
    UniqueFd fd = openAt(dir, name, O_RDONLY);
    if (!fd) {
        // Saved at once, because building the message may change errno.
        const int error = errno;
        // Running out of descriptors, in this process or the whole system, says nothing about the
        // file, so it has its own status.
        return unreadSmallFile(
            name, error,
            error == EMFILE || error == ENFILE ? SmallRead::noDescriptors : SmallRead::unreadable);
    }
    SmallFile file{{}, {}, SmallRead::ok};
    std::string& data = file.value;
    char buf[4096];
    while (data.size() < smallFileCap) {
        ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, smallFileCap - data.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unreadSmallFile(name, errno, SmallRead::unreadable);
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return file;
}

SmallFile readSmallFile(const std::string& path) {
    return readSmallFileAt(AT_FDCWD, path.c_str());
}

// The file name is relative to dir, such as "42/stat", unless it is absolute. A process that is
// gone and a line that does not parse both give no value.
std::optional<ProcStartTime> startTimeAt(int dir, const char* statFile) {
    char buf[2048];
    const ssize_t n = readSmall(dir, statFile, buf, sizeof buf);
    Stat st;
    if (n <= 0 || !parseStat(std::string_view(buf, static_cast<std::size_t>(n)), st))
        return std::nullopt;
    return ProcStartTime{st.startTicks};
}

std::string pidPath(Pid pid, const char* file) {
    return "/proc/" + std::to_string(pid) + "/" + file;
}

// CLOCK_BOOTTIME also counts time spent suspended, as the start times in stat do, so the two can
// be compared.
double secondsSinceBoot() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The result is above zero whatever sysconf says, so callers may divide by it.
long ticksPerSecond() {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
}

long pageKiB() {
    long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? v / 1024 : 4;
}

// For "Uid:\t1000\t0" and the key "Uid" this gives "1000\t0". A field with nothing after its colon
// gives an empty view, a missing one no value. The view points into status and must not outlive
// it.
std::optional<std::string_view> statusField(std::string_view status, std::string_view key) {
    for (std::size_t at = 0; at < status.size();) {
        std::size_t end = status.find('\n', at);
        if (end == std::string_view::npos) end = status.size();
        std::string_view line = status.substr(at, end - at);
        at = end + 1;
        // The colon must follow the key directly, so a key does not match a longer one that starts
        // with it.
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
            line.remove_prefix(key.size() + 1);
            const auto start = line.find_first_not_of(" \t");
            return start == std::string_view::npos ? std::string_view() : line.substr(start);
        }
    }
    return std::nullopt;
}

// The real user comes first among the numbers on the Uid line.
std::optional<std::uint32_t> realUidFromStatus(std::string_view status) {
    auto uids = statusField(status, "Uid");
    if (!uids) return std::nullopt;
    return Parsing::unsignedDecimal<std::uint32_t>(uids->substr(0, uids->find_first_of(" \t")));
}

// On false, st may already be partly filled and must not be used.
bool parseStat(std::string_view line, Stat& st) {
    auto open = line.find('(');
    // The name may hold spaces and parentheses, so the last one closes it: "7 (a) b) S 1" has the
    // name "a) b" and the state S.
    auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return false;
    st.comm = line.substr(open + 1, close - open - 1);
    std::string_view rest = line.substr(close + 1);
    // Field 3 (state) is token 0. The parent and the start time must be numbers; the other
    // figures read as 0 when they are not, which leaves the process listed.
    bool named = true;
    int index = 0;
    std::size_t pos = 0;
    while (pos < rest.size() && index <= 21) {
        while (pos < rest.size() && rest[pos] == ' ') ++pos;
        std::size_t end = rest.find_first_of(" \n", pos);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view tok = rest.substr(pos, end - pos);
        if (tok.empty()) break;
        // Token N is field N + 3 of the line: 1 is the parent (field 4), 19 the start time (field
        // 22) and 21 the resident pages (field 24).
        switch (index) {
            case 0:
                st.state = tok[0];
                break;
            case 1:
                if (auto v = Parsing::signedDecimal<Pid>(tok))
                    st.ppid = *v;
                else
                    named = false;
                break;
            case 4:
                st.ttyNr = Parsing::signedDecimal<std::int64_t>(tok).value_or(0);
                break;
            case 11:
                st.utime = Parsing::unsignedDecimal<std::uint64_t>(tok).value_or(0);
                break;
            case 12:
                st.stime = Parsing::unsignedDecimal<std::uint64_t>(tok).value_or(0);
                break;
            case 19:
                if (auto v = Parsing::unsignedDecimal<std::uint64_t>(tok))
                    st.startTicks = *v;
                else
                    named = false;
                break;
            case 21:
                st.rssPages = Parsing::signedDecimal<std::int64_t>(tok).value_or(0);
                break;
            default:
                break;
        }
        ++index;
        pos = end;
    }
    // A line that ends before token 21 is refused, so a cut-off line does not pass for a whole
    // one.
    return named && index > 21;
}

}  // namespace vorlent::ProcFiles
