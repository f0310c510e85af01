// The process reads answered from /proc, as records holding what the parsers would have made of
// `ps` and `lsof`.
//
// This runs on every scan over every process of the machine, so the hot path stays lean: one
// handle on /proc per call, one O_PATH handle per process with every file opened relative to it
// (so two files of one process can never come from two different processes that happened to
// share the PID), fixed stack buffers, std::from_chars, and output strings that grow in place.
// No iostreams and no regex; per process, only the strings its record keeps. A large listing is
// read by a few threads, each over its own contiguous share of the PIDs, joined in /proc's order.
// What the enumeration asks of a likely candidate (its executable, real user and working
// directory) is read by the same thread through the same handle, right after its stat, and the
// handle is kept with the snapshot for the fd folder, so a candidate's folder is looked up once.
#include "vorlent/ProcReader.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "vorlent/AncestryResolver.h"
#include "vorlent/Parsing.h"
#include "vorlent/ProcFiles.h"
#include "vorlent/ProcSockets.h"
#include "vorlent/Text.h"

namespace vorlent::ProcReader {

using ProcFiles::forEachEntry;
using ProcFiles::forEachPid;
using ProcFiles::openAt;
using ProcFiles::openProc;
using ProcFiles::pageKiB;
using ProcFiles::parseStat;
using ProcFiles::readAll;
using ProcFiles::readSmall;
using ProcFiles::secondsSinceBoot;
using ProcFiles::Stat;
using ProcFiles::ticksPerSecond;
using ProcSockets::InetSocket;
using ProcSockets::loadListening;
using ProcSockets::socketInode;
using ProcSockets::SocketTables;

namespace {

// ---------- text escaping ----------

// The length of a UTF-8 sequence from its first byte; -1 for a byte that cannot start one.
int leadLength(unsigned char c) {
    if (c < 0x80) return 1;
    if (c < 0xc2) return -1;
    if (c < 0xe0) return 2;
    if (c < 0xf0) return 3;
    if (c < 0xf5) return 4;
    return -1;
}

// Decodes the sequence of len bytes at s[i] as the C library does: continuation bytes, no
// overlong forms, no surrogates (code points above U+10FFFF still decode, as unprintable).
bool decodeSequence(std::string_view s, std::size_t i, int len, std::size_t end,
                    std::uint32_t& cp) {
    if (len < 2 || i + static_cast<std::size_t>(len) > end) return false;
    static constexpr std::uint32_t firstMask[] = {0, 0, 0x1f, 0x0f, 0x07};
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    cp = static_cast<unsigned char>(s[i]) & firstMask[len];
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((c & 0xc0) != 0x80) return false;
        cp = cp << 6 | (c & 0x3fu);
    }
    return cp >= smallest[len] && (cp < 0xd800 || cp > 0xdfff);
}

// Escapes text the way procps prints its text columns (see argsText in the header). NULs and
// line feeds become spaces first: they separate arguments and must never end a listing line.
// Walking by the length that each first byte announces, the text is read as UTF-8 up to the
// first byte that cannot start a sequence (or a sequence cut off by the end); everything from
// there on is escaped byte by byte. In the UTF-8 part a malformed sequence shows one "?" per
// byte and a control character one "?"; in the byte part bytes from 0x80 show "?" and control
// bytes ".".
void appendEscaped(std::string& out, std::string_view text) {
    const std::size_t n = text.size();
    std::size_t utf8End = 0;
    while (utf8End < n) {
        int len = leadLength(static_cast<unsigned char>(text[utf8End]));
        if (len < 0 || utf8End + static_cast<std::size_t>(len) > n) break;
        utf8End += static_cast<std::size_t>(len);
    }
    for (std::size_t i = 0; i < utf8End;) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += c == 0 || c == '\n' ? ' ' : (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        int len = leadLength(c);
        std::uint32_t cp = 0;
        if (decodeSequence(text, i, len, utf8End, cp)) {
            if (cp < 0xa0 || cp > 0x10ffff) {
                out += '?';
            } else {
                out.append(text.substr(i, static_cast<std::size_t>(len)));
            }
            i += static_cast<std::size_t>(len);
        } else {
            out += '?';
            ++i;
        }
    }
    for (std::size_t i = utf8End; i < n; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == 0 || c == '\n') {
            out += ' ';
        } else if (c < 0x20 || c == 0x7f) {
            out += '.';
        } else if (c >= 0x80) {
            out += '?';
        } else {
            out += static_cast<char>(c);
        }
    }
}

// Names in lsof's field output: one line each, so control characters and bytes that are not
// UTF-8 are written as \xNN, which also keeps the whole output valid UTF-8.
void appendName(std::string& out, std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    static constexpr char hex[] = "0123456789abcdef";
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            for (int32_t j = start; j < i; ++j) {
                out += "\\x";
                out += hex[s[j] >> 4];
                out += hex[s[j] & 15];
            }
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out.append(text.data() + start, static_cast<std::size_t>(i - start));
        }
    }
}

// Terminal names for devices that the fixed majors do not cover (the console, serial
// adapters), read from /dev once per listing and only when such a device turns up.
class DevTtys {
  public:
    std::string_view name(std::uint64_t ttyNr) {
        if (!loaded_) load();
        auto it = names_.find(ttyNr);
        return it == names_.end() ? std::string_view("?") : std::string_view(it->second);
    }

  private:
    void load() {
        loaded_ = true;
        UniqueFd dev(::open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dev) return;
        forEachEntry(dev.get(), [&](const char* entry) {
            struct stat st {};
            if (::fstatat(dev.get(), entry, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            if (!S_ISCHR(st.st_mode)) return;
            // The kernel's tty_nr packs the device number the same way as new_encode_dev.
            unsigned major = ::major(st.st_rdev), minor = ::minor(st.st_rdev);
            std::uint64_t nr = (minor & 0xffu) | (major << 8) | ((minor & ~0xffu) << 12);
            names_.emplace(nr, entry);
        });
    }
    bool loaded_ = false;
    std::map<std::uint64_t, std::string> names_;
};

}  // namespace

// ---------- pure pieces ----------

std::optional<std::string> ttyText(std::uint64_t ttyNr) {
    if (ttyNr == 0) return "?";
    unsigned major = static_cast<unsigned>((ttyNr >> 8) & 0xfff);
    unsigned minor = static_cast<unsigned>((ttyNr & 0xff) | ((ttyNr >> 12) & 0xfff00));
    if (major >= 136 && major <= 143) return "pts/" + std::to_string((major - 136) * 256 + minor);
    if (major == 4) {
        if (minor < 64) return "tty" + std::to_string(minor);
        return "ttyS" + std::to_string(minor - 64);
    }
    return std::nullopt;
}

std::string argsText(std::string_view cmdline, std::string_view comm, bool zombie) {
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
    std::string out;
    if (cmdline.empty()) {
        out += '[';
        appendEscaped(out, comm);
        out += ']';
        if (zombie) out += " <defunct>";
    } else {
        appendEscaped(out, cmdline);
    }
    return out;
}

double CpuTracker::sample(Pid pid, std::uint64_t startTicks, std::uint64_t cpuTicks, double now,
                          long hz) {
    if (hz <= 0) hz = 100;
    auto [it, fresh] = readings_.try_emplace(ProcessInstance{pid, ProcStartTime{startTicks}});
    Reading& r = it->second;
    r.seen = true;
    if (fresh) {
        // First reading: the lifetime average over whole seconds, as ps computes it.
        double age = std::floor(now - static_cast<double>(startTicks) / static_cast<double>(hz));
        r.percent =
            age >= 1 ? static_cast<double>(cpuTicks) * 100.0 / static_cast<double>(hz) / age : 0.0;
        r.cpuTicks = cpuTicks;
        r.at = now;
        return r.percent;
    }
    double window = now - r.at;
    if (window < minWindow) return r.percent;
    std::uint64_t used = cpuTicks >= r.cpuTicks ? cpuTicks - r.cpuTicks : 0;
    r.percent = static_cast<double>(used) * 100.0 / static_cast<double>(hz) / window;
    r.cpuTicks = cpuTicks;
    r.at = now;
    return r.percent;
}

void CpuTracker::endPass() {
    for (auto it = readings_.begin(); it != readings_.end();) {
        if (!it->second.seen) {
            it = readings_.erase(it);
        } else {
            it->second.seen = false;
            ++it;
        }
    }
}

// ---------- the listing's snapshot ----------

namespace {

struct HeldSocket {
    int fd;
    std::uint64_t inode;
};
using Instance = ProcessInstance;

}  // namespace

// Each piece has its own lock: scans run on one background thread at a time, but the CLI,
// tests and on-demand reads may read from other threads.
struct Reader::State {
    // A figure "since the last reading" needs the last reading. The whole listing pass holds
    // the lock (the reader threads only read /proc; the tracker is updated once they are
    // done); it only ever holds instances that the latest pass saw alive.
    std::mutex cpuMutex;
    CpuTracker cpu;

    std::mutex snapshotMutex;
    std::shared_ptr<const ListingSnapshot> snapshot;

    // The listening sockets each process instance (PID and start time) held when the table of
    // listening sockets was last this very set.
    std::mutex heldMutex;
    std::set<std::uint64_t> lastInodes;
    std::map<Instance, std::vector<HeldSocket>> lastHeld;
};

Reader::Reader() : state_(std::make_unique<State>()) {}
Reader::~Reader() = default;

namespace {

void publishSnapshot(Reader::State& state, std::shared_ptr<ListingSnapshot> taken) {
    auto& list = taken->processes;
    if (!std::is_sorted(list.begin(), list.end(),
                        [](const auto& a, const auto& b) { return a.pid < b.pid; }))
        std::sort(list.begin(), list.end(),
                  [](const auto& a, const auto& b) { return a.pid < b.pid; });
    std::lock_guard lock(state.snapshotMutex);
    state.snapshot = std::move(taken);
}

}  // namespace

const ListedProcess* ListingSnapshot::find(Pid pid) const {
    auto it = std::lower_bound(processes.begin(), processes.end(), pid,
                               [](const ListedProcess& p, Pid value) { return p.pid < value; });
    return it != processes.end() && it->pid == pid ? &*it : nullptr;
}

const ListedFacts* ListingSnapshot::factsOf(Pid pid, const ProcStartTime& started) const {
    const ListedProcess* p = find(pid);
    if (!p || !p->facts) return nullptr;
    return ProcStartTime{p->startTicks} == started ? &*p->facts : nullptr;
}

std::optional<ProcStartTime> ListingSnapshot::startTime(Pid pid) const {
    const ListedProcess* p = find(pid);
    if (!p) return std::nullopt;
    return ProcStartTime{p->startTicks};
}

std::shared_ptr<const ListingSnapshot> Reader::latestListing(
    std::chrono::steady_clock::duration maxAge) const {
    std::shared_ptr<const ListingSnapshot> taken;
    {
        std::lock_guard lock(state_->snapshotMutex);
        taken = state_->snapshot;
    }
    if (!taken || std::chrono::steady_clock::now() - taken->takenAt > maxAge) return nullptr;
    return taken;
}

// ---------- the reads ----------

namespace {

// What one reader thread made of its share of the PIDs: the records without their CPU share,
// which needs the tracker, and what the tracker and the snapshot need of each.
struct ListingChunk {
    struct Row {
        ListedProcess listed;
        std::uint64_t cpuTicks = 0;
    };
    std::vector<ProcessRecord> records;
    std::vector<Row> rows;  // one per record
    std::vector<UniqueFd> heldDirs;
};

// The prospect's facts through dir, the handle its stat was just read through; absent when its
// status cannot be read (it has exited, or is hidden), which leaves it to be read afterwards.
std::optional<ListedFacts> readFacts(int dir) {
    ListedFacts facts;
    char buf[4096];
    if (ssize_t got = readSmall(dir, "status", buf, sizeof buf); got > 0)
        facts.realUid =
            ProcFiles::realUidFromStatus(std::string_view(buf, static_cast<std::size_t>(got)));
    if (!facts.realUid) return std::nullopt;
    ssize_t n = ::readlinkat(dir, "exe", buf, sizeof buf);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf)
        facts.executable.assign(buf, static_cast<std::size_t>(n));
    // Anything but an absolute path is no folder that can be looked up from here.
    n = ::readlinkat(dir, "cwd", buf, sizeof buf);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/')
        facts.cwd.assign(buf, static_cast<std::size_t>(n));
    return facts;
}

struct PidEntry {
    Pid pid;
    char name[12];  // the /proc entry, as getdents gave it
};

// The socket descriptors in the fd folder of dir, in descriptor order; absent when the folder
// cannot be read.
std::optional<std::vector<std::pair<int, std::uint64_t>>> readSockets(int dir) {
    UniqueFd fdDir = openAt(dir, "fd", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fdDir) return std::nullopt;
    std::vector<std::pair<int, std::uint64_t>> sockets;
    char target[64];
    forEachEntry(fdDir.get(), [&](const char* entry) {
        ssize_t n = ::readlinkat(fdDir.get(), entry, target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return;
        std::uint64_t inode = 0;
        if (!socketInode(std::string_view(target, static_cast<std::size_t>(n)), inode)) return;
        if (auto fd = Parsing::signedDecimal<int>(entry); fd && *fd >= 0)
            sockets.emplace_back(*fd, inode);
    });
    std::sort(sockets.begin(), sockets.end());
    return sockets;
}

// Reads stat and cmdline of each of pids, in order, into chunk, and the facts of the prospects,
// keeping up to holdDirs of their folders open. Touches no shared state, so several chunks can
// be read at once.
void readListingChunk(int proc, const PidEntry* pids, std::size_t count, double now,
                      const ProspectFilter& prospects, std::size_t holdDirs,
                      const std::map<Instance, std::vector<HeldSocket>>& knownHolders,
                      ListingChunk& chunk) {
    const long hz = ticksPerSecond();
    const long kib = pageKiB();
    DevTtys devTtys;
    std::string cmdline;
    cmdline.reserve(4096);
    char statBuf[2048];
    chunk.records.reserve(count);
    chunk.rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Pid pid = pids[i].pid;
        UniqueFd dir = openAt(proc, pids[i].name, O_PATH | O_DIRECTORY);
        if (!dir) continue;
        ssize_t n = readSmall(dir.get(), "stat", statBuf, sizeof statBuf);
        Stat st;
        if (n <= 0 || !parseStat(std::string_view(statBuf, static_cast<std::size_t>(n)), st))
            continue;
        if (!readAll(dir.get(), "cmdline", cmdline)) cmdline.clear();

        ProcessRecord record;
        record.pid = pid;
        record.ppid = st.ppid;
        record.startTime = ProcStartTime{st.startTicks};
        // Whole seconds, as ps counts them.
        const double started = static_cast<double>(st.startTicks) / static_cast<double>(hz);
        record.elapsed = std::max(0.0, std::floor(now - started));
        if (auto tty = ttyText(static_cast<std::uint64_t>(st.ttyNr))) {
            record.tty = std::move(*tty);
        } else {
            record.tty = devTtys.name(static_cast<std::uint64_t>(st.ttyNr));
        }
        record.rssKB = std::max<std::int64_t>(st.rssPages, 0) * kib;
        record.command = argsText(cmdline, st.comm, st.state == 'Z');
        if (const auto trimmed = Text::trimHorizontal(record.command);
            trimmed.size() != record.command.size())
            record.command = std::string(trimmed);
        ListedProcess listed{
            pid, st.ppid, st.startTicks, std::string(st.comm), std::nullopt, std::nullopt, -1};
        if (prospects && prospects(record.command)) {
            listed.facts = readFacts(dir.get());
            // The sockets of an instance that the last scan looked at may be known still (see
            // listenersOf); those of any other are read now, on this thread.
            if (listed.facts && !knownHolders.contains(Instance{pid, ProcStartTime{st.startTicks}}))
                listed.sockets = readSockets(dir.get());
            if (listed.facts && chunk.heldDirs.size() < holdDirs) {
                listed.dir = dir.get();
                chunk.heldDirs.push_back(std::move(dir));
            }
        }
        chunk.records.push_back(std::move(record));
        chunk.rows.push_back({std::move(listed), st.utime + st.stime});
    }
}

// How many process folders one listing may keep open: a quarter of the descriptor limit, so
// that this snapshot and the one it replaces (still held by whoever reads it) leave half the
// descriptors to the rest of the program. The prospects beyond it are read by path afterwards.
std::size_t heldDirsLimit() {
    constexpr rlim_t most = 1 << 16;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    return static_cast<std::size_t>(std::min(files.rlim_cur, most) / 4);
}

// Below this many processes one thread reads them all: starting threads would cost more than
// it saves.
constexpr std::size_t threadedListingFrom = 300;
constexpr unsigned maxListingThreads = 4;

unsigned listingThreads(std::size_t processes) {
    if (processes < threadedListingFrom) return 1;
    return std::clamp(std::thread::hardware_concurrency(), 1u, maxListingThreads);
}

ListingRead readListingAt(Reader::State& state, const char* procRoot, unsigned threads,
                          const ProspectFilter& prospects) {
    ListingRead result;
    UniqueFd proc(::open(procRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) {
        result.error = std::string("cannot open ") + procRoot + ": " + std::strerror(errno);
        return result;
    }
    std::vector<PidEntry> pids;
    pids.reserve(1024);
    forEachPid(proc.get(), [&](Pid pid, const char* name) {
        PidEntry entry{pid, {}};
        std::size_t len = std::strlen(name);
        if (len >= sizeof entry.name) return;
        std::memcpy(entry.name, name, len + 1);
        pids.push_back(entry);
    });
    if (threads == 0) threads = listingThreads(pids.size());
    threads = static_cast<unsigned>(
        std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(pids.size(), 1)));

    auto taken = std::make_shared<ListingSnapshot>();
    std::lock_guard lock(state.cpuMutex);
    CpuTracker& tracker = state.cpu;
    taken->takenAt = std::chrono::steady_clock::now();
    const double now = secondsSinceBoot();

    const std::size_t holdDirs = prospects ? heldDirsLimit() / threads : 0;
    // Read only while the listing runs: the instances whose sockets are known.
    std::lock_guard heldLock(state.heldMutex);
    const auto& knownHolders = state.lastHeld;
    // What listened before the descriptors were read: what listenersOf learns from them holds
    // for as long as that table stays the same.
    if (prospects) {
        std::unordered_map<std::uint64_t, InetSocket> listening;
        if (loadListening(proc.get(), listening)) {
            taken->listeningBefore.emplace();
            for (const auto& entry : listening) taken->listeningBefore->insert(entry.first);
        }
    }
    // Contiguous shares, so that joining them in order keeps /proc's order.
    std::vector<ListingChunk> chunks(threads);
    {
        std::vector<std::jthread> workers;
        workers.reserve(threads - 1);
        const std::size_t share = pids.size() / threads, extra = pids.size() % threads;
        std::size_t from = 0;
        for (unsigned t = 0; t < threads; ++t) {
            const std::size_t count = share + (t < extra ? 1 : 0);
            auto read = [&, t, from, count] {
                readListingChunk(proc.get(), pids.data() + from, count, now, prospects, holdDirs,
                                 knownHolders, chunks[t]);
            };
            // The calling thread reads the last share itself, and any share that no thread
            // could be started for.
            bool started = false;
            if (t + 1 < threads) {
                try {
                    workers.emplace_back(read);
                    started = true;
                } catch (const std::system_error&) {
                }
            }
            if (!started) read();
            from += count;
        }
    }  // joins the workers

    std::size_t rows = 0;
    for (const auto& chunk : chunks) rows += chunk.rows.size();
    // Every process can read its own entry, so a listing without a single process is a /proc
    // that does not show this system (nothing mounted there, or something else mounted over
    // it). It leaves the CPU readings and the snapshot of the last good listing alone.
    if (rows == 0) {
        result.error = std::string("no process could be read from ") + procRoot;
        return result;
    }
    result.value.reserve(rows);
    taken->processes.reserve(rows);
    const long hz = ticksPerSecond();
    for (auto& chunk : chunks) {
        for (std::size_t i = 0; i < chunk.rows.size(); ++i) {
            auto& row = chunk.rows[i];
            const ListedProcess& p = row.listed;
            chunk.records[i].cpuPercent =
                tracker.sample(p.pid, p.startTicks, row.cpuTicks, now, hz);
            result.value.push_back(std::move(chunk.records[i]));
            taken->processes.push_back(std::move(row.listed));
        }
        for (auto& dir : chunk.heldDirs) taken->heldDirs.push_back(std::move(dir));
    }
    tracker.endPass();
    publishSnapshot(state, std::move(taken));
    return result;
}

}  // namespace

ListingRead Reader::readListing(const ProspectFilter& prospects) {
    return readListingAt(*state_, "/proc", 0, prospects);
}

Reader::PartialListing Reader::readListingOf(std::vector<Pid> pids) {
    PartialListing result;
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) {
        result.listing.error = std::string("cannot open /proc: ") + std::strerror(errno);
        return result;
    }
    // In PID order, as /proc lists them: the scan's rules see the processes in the order a
    // whole listing gives them.
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    std::vector<PidEntry> entries;
    entries.reserve(pids.size());
    for (Pid pid : pids) {
        if (pid <= 0) continue;
        PidEntry entry{pid, {}};
        std::snprintf(entry.name, sizeof entry.name, "%d", static_cast<int>(pid));
        entries.push_back(entry);
    }
    auto taken = std::make_shared<ListingSnapshot>();
    std::lock_guard lock(state_->cpuMutex);
    taken->takenAt = std::chrono::steady_clock::now();
    const double now = secondsSinceBoot();
    ListingChunk chunk;
    // Read as the whole listing reads a process that is no prospect: what the narrow scan needs
    // of each is read afterwards, as for a runner's adopted children.
    const std::map<Instance, std::vector<HeldSocket>> noKnownHolders;
    readListingChunk(proc.get(), entries.data(), entries.size(), now, {}, 0, noKnownHolders, chunk);
    const long hz = ticksPerSecond();
    result.listing.value.reserve(chunk.rows.size());
    taken->processes.reserve(chunk.rows.size());
    for (std::size_t i = 0; i < chunk.rows.size(); ++i) {
        auto& row = chunk.rows[i];
        const ListedProcess& p = row.listed;
        chunk.records[i].cpuPercent =
            state_->cpu.sample(p.pid, p.startTicks, row.cpuTicks, now, hz);
        result.listing.value.push_back(std::move(chunk.records[i]));
        taken->processes.push_back(std::move(row.listed));
    }
    // The tracker keeps the instances it knew: a partial listing says nothing of the others.
    result.snapshot = std::move(taken);
    return result;
}

namespace detail {
ListingRead listingWithThreads(Reader& reader, unsigned threads, const ProspectFilter& prospects) {
    return readListingAt(*reader.state_, "/proc", std::max(threads, 1u), prospects);
}
ListingRead listingAt(Reader& reader, const std::string& procRoot) {
    return readListingAt(*reader.state_, procRoot.c_str(), 0, {});
}
}  // namespace detail

namespace {

// A handle on /proc; an empty one, with error saying why, when it cannot be opened.
UniqueFd openProc(std::string& error) {
    UniqueFd proc = ProcFiles::openProc();
    if (!proc) error = std::string("cannot open /proc: ") + std::strerror(errno);
    return proc;
}

// The table's label of a process, as its parser makes it of the comm column that ps escapes:
// absent when nothing but blanks is left.
bool addTableEntry(ProcessTable& table, Pid pid, Pid ppid, std::string_view comm,
                   std::string& scratch) {
    scratch.clear();
    appendEscaped(scratch, comm);
    const std::string_view label = Text::trimSpacesAndTabs(scratch);
    if (label.empty()) return false;
    table.insert_or_assign(pid, ProcessNode{ppid, AncestryResolver::compactLabel(label)});
    return true;
}

}  // namespace

ReadResult<ProcessTable> Reader::processTable(
    std::chrono::steady_clock::duration maxListingAge) const {
    ReadResult<ProcessTable> result;
    ProcessTable& table = result.value;
    std::string scratch;
    if (auto listed = latestListing(maxListingAge)) {
        table.reserve(listed->processes.size());
        for (const auto& p : listed->processes)
            addTableEntry(table, p.pid, p.ppid, p.comm, scratch);
        return result;
    }
    UniqueFd proc = openProc(result.error);
    if (!proc) return result;
    table.reserve(1024);
    char path[32];
    char statBuf[2048];
    forEachPid(proc.get(), [&](Pid pid, const char*) {
        std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
        ssize_t n = readSmall(proc.get(), path, statBuf, sizeof statBuf);
        Stat st;
        if (n <= 0 || !parseStat(std::string_view(statBuf, static_cast<std::size_t>(n)), st))
            return;
        addTableEntry(table, pid, st.ppid, st.comm, scratch);
    });
    return result;
}

ReadResult<CwdPaths> cwds(const std::vector<Pid>& pids) {
    ReadResult<CwdPaths> result;
    if (pids.empty()) return result;
    UniqueFd proc = openProc(result.error);
    if (!proc) return result;
    char path[32];
    char target[4096];
    for (Pid pid : pids) {
        if (pid <= 0 || result.value.count(pid)) continue;
        std::snprintf(path, sizeof path, "%d/cwd", static_cast<int>(pid));
        ssize_t n = ::readlinkat(proc.get(), path, target, sizeof target);
        // Unreadable ones (another user's process, a zombie) are left out, and so is anything
        // but an absolute path, which is no folder that can be looked up from here.
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || target[0] != '/') continue;
        result.value.emplace(pid, std::string(target, static_cast<std::size_t>(n)));
    }
    return result;
}

ReadResult<std::vector<OpenFile>> openFiles(Pid pid) {
    ReadResult<std::vector<OpenFile>> result;
    // errno is taken before the message is put together, which may allocate.
    auto fail = [&](int err, std::string_view what) {
        result.error = "cannot read ";
        result.error += what;
        result.error += ": ";
        result.error += std::strerror(err);
        return result;
    };
    if (pid <= 0) return fail(ESRCH, "the descriptors of a PID below 1");
    UniqueFd proc = openProc();
    if (!proc) return fail(errno, "/proc");
    char name[24];
    std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
    UniqueFd dir = openAt(proc.get(), name, O_PATH | O_DIRECTORY);
    if (!dir) {
        const int err = errno;
        return fail(err, std::string("/proc/") + name);
    }
    UniqueFd fdDir = openAt(dir.get(), "fd", O_RDONLY | O_DIRECTORY);
    if (!fdDir) {
        const int err = errno;
        // A zombie has closed every descriptor, and the kernel hands its folder to root, so its
        // owner is refused: that is a process with no open files, not one we could not read.
        char statBuf[2048];
        const ssize_t n = readSmall(dir.get(), "stat", statBuf, sizeof statBuf);
        Stat st;
        if (err == EACCES && n > 0 &&
            parseStat(std::string_view(statBuf, static_cast<std::size_t>(n)), st) &&
            st.state == 'Z')
            return result;
        return fail(err, std::string("/proc/") + name + "/fd");
    }
    std::vector<int> fds;
    forEachEntry(fdDir.get(), [&](const char* entry) {
        if (auto fd = Parsing::signedDecimal<int>(entry); fd && *fd >= 0) fds.push_back(*fd);
    });
    std::sort(fds.begin(), fds.end());

    char target[4096];
    std::string shown;
    std::set<std::string, std::less<>> taken;
    SocketTables sockets;
    for (int fd : fds) {
        char entry[16];
        std::snprintf(entry, sizeof entry, "%d", fd);
        ssize_t n = ::readlinkat(fdDir.get(), entry, target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
        const std::string_view text(target, static_cast<std::size_t>(n));
        // Only regular files and the sockets of the three families are shown; pipes, devices,
        // folders, event descriptors and sockets of other protocols are not.
        bool isSocket = false;
        std::string name;
        std::uint64_t inode = 0;
        if (socketInode(text, inode)) {
            if (!sockets.loaded) sockets.load(dir.get());
            if (auto it = sockets.inet.find(inode); it != sockets.inet.end()) {
                name = it->second.local;
                if (!it->second.remote.empty()) name += "->" + it->second.remote;
            } else if (auto u = sockets.unix.find(inode); u != sockets.unix.end()) {
                name = u->second;
            } else {
                continue;
            }
            isSocket = true;
        } else if (text.starts_with("pipe:") || text.starts_with("anon_inode:")) {
            continue;
        } else {
            struct stat st {};
            if (::fstatat(fdDir.get(), entry, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            name = text;
        }
        shown.clear();
        appendName(shown, name);
        // The same file or socket on several descriptors is one entry.
        if (shown.empty() || !taken.insert(shown).second) continue;
        result.value.push_back({shown, isSocket});
    }
    return result;
}

namespace {

// A handle on /proc and the machine's listening sockets; an empty handle, with error saying
// why, when either cannot be read.
UniqueFd openWithListening(std::unordered_map<std::uint64_t, InetSocket>& listening,
                           std::string& error) {
    UniqueFd proc = openProc(error);
    if (proc && !loadListening(proc.get(), listening)) {
        error = "cannot read the table of listening sockets";
        return UniqueFd();
    }
    return proc;
}

}  // namespace

ReadResult<ListeningMap> listeners() {
    ReadResult<ListeningMap> result;
    std::unordered_map<std::uint64_t, InetSocket> listening;
    UniqueFd proc = openWithListening(listening, result.error);
    if (!proc) return result;
    // Nothing listens: no process needs to be looked at.
    if (listening.empty()) return result;

    char target[64];
    char path[32];
    forEachPid(proc.get(), [&](Pid pid, const char*) {
        std::snprintf(path, sizeof path, "%d/fd", static_cast<int>(pid));
        UniqueFd fdDir = openAt(proc.get(), path, O_RDONLY | O_DIRECTORY);
        if (!fdDir) return;
        forEachEntry(fdDir.get(), [&](const char* entry) {
            ssize_t n = ::readlinkat(fdDir.get(), entry, target, sizeof target);
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return;
            std::uint64_t inode = 0;
            if (!socketInode(std::string_view(target, static_cast<std::size_t>(n)), inode)) return;
            auto it = listening.find(inode);
            if (it == listening.end()) return;
            result.value[pid].insert(static_cast<std::int64_t>(it->second.port));
        });
    });
    return result;
}

ReadResult<ListeningMap> Reader::listenersOf(const std::vector<Pid>& pids) {
    // The listening sockets each process instance (PID and start time) held when the table of
    // listening sockets was last this very set. A process only gains a listener by opening a
    // new one, which changes the set, or by being a new instance (a fork): while the set stays
    // the same, what an instance held is what it holds, and its fd folder need not be read.
    using Held = HeldSocket;
    auto& lastInodes = state_->lastInodes;
    auto& lastHeld = state_->lastHeld;

    ReadResult<ListeningMap> result;
    if (pids.empty()) return result;
    std::unordered_map<std::uint64_t, InetSocket> listening;
    UniqueFd proc = openWithListening(listening, result.error);
    if (!proc) return result;
    std::set<std::uint64_t> inodes;
    for (const auto& [inode, sock] : listening) inodes.insert(inode);

    std::vector<Pid> wanted;
    wanted.reserve(pids.size());
    for (Pid pid : pids)
        if (pid > 0) wanted.push_back(pid);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

    std::lock_guard lock(state_->heldMutex);
    const bool sameTable = inodes == lastInodes;
    std::map<Instance, std::vector<Held>> held;
    if (listening.empty()) {
        lastInodes.clear();
        lastHeld.clear();
        return result;
    }
    // The scan's own listing, a moment ago, gives each PID's start time without a read.
    const auto listed = latestListing(std::chrono::seconds(5));
    bool anyPreRead = false;

    char name[16];
    char target[64];
    char statBuf[2048];
    std::vector<int> fds;
    std::vector<Held> found;
    for (Pid pid : wanted) {
        const ListedProcess* entry = listed ? listed->find(pid) : nullptr;
        std::optional<Instance> instance;
        if (entry) instance = Instance{pid, ProcStartTime{entry->startTicks}};
        found.clear();
        bool preRead = false;
        if (auto known = instance && sameTable ? lastHeld.find(*instance) : lastHeld.end();
            known != lastHeld.end()) {
            found = known->second;
        } else if (entry && entry->sockets) {
            // Read by the listing through the folder that stood for this very instance.
            preRead = anyPreRead = true;
            for (const auto& [fd, inode] : *entry->sockets)
                if (listening.count(inode)) found.push_back({fd, inode});
        } else {
            // Through the folder the listing kept, the fd folder is surely the listed
            // instance's; by path, it is whatever holds the PID now, checked below.
            std::snprintf(name, sizeof name, "%d/fd", static_cast<int>(pid));
            UniqueFd fdDir = entry && entry->dir >= 0
                                 ? openAt(entry->dir, "fd", O_RDONLY | O_DIRECTORY | O_NOFOLLOW)
                                 : openAt(proc.get(), name, O_RDONLY | O_DIRECTORY);
            if (!fdDir) continue;  // gone, or another user's
            fds.clear();
            forEachEntry(fdDir.get(), [&](const char* e) {
                if (auto fd = Parsing::signedDecimal<int>(e); fd && *fd >= 0) fds.push_back(*fd);
            });
            std::sort(fds.begin(), fds.end());
            for (int fd : fds) {
                char e[16];
                std::snprintf(e, sizeof e, "%d", fd);
                ssize_t n = ::readlinkat(fdDir.get(), e, target, sizeof target);
                if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
                std::uint64_t inode = 0;
                if (socketInode(std::string_view(target, static_cast<std::size_t>(n)), inode) &&
                    listening.count(inode))
                    found.push_back({fd, inode});
            }
        }
        if (instance) held.emplace(*instance, found);
        if (found.empty()) continue;

        // The few holders: a check that the PID is still the instance the listing showed. The
        // kept folder answers only while that instance lives, so its stat is the check. What the
        // listing read through such a folder is that instance's already.
        if (!preRead) {
            std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
            UniqueFd dir;
            if (!entry || entry->dir < 0) dir = openAt(proc.get(), name, O_PATH | O_DIRECTORY);
            const int statDir = entry && entry->dir >= 0 ? entry->dir : dir.get();
            ssize_t len = statDir >= 0 ? readSmall(statDir, "stat", statBuf, sizeof statBuf) : -1;
            Stat st;
            if (len <= 0 ||
                !parseStat(std::string_view(statBuf, static_cast<std::size_t>(len)), st))
                continue;
            if (instance && instance->startTime != ProcStartTime{st.startTicks}) continue;
        }
        auto& ports = result.value[pid];
        for (const Held& h : found)
            ports.insert(static_cast<std::int64_t>(listening.at(h.inode).port));
    }
    // Descriptors the listing read count only as long as the table it read before them: a
    // socket that began listening in between was in neither, and must be looked for again.
    if (anyPreRead && listed->listeningBefore != inodes)
        lastInodes.clear();
    else
        lastInodes = std::move(inodes);
    lastHeld = std::move(held);
    return result;
}

ReadResult<CwdPaths> Reader::cwds(const std::vector<Pid>& pids) const {
    const auto listed = latestListing(std::chrono::seconds(5));
    if (!listed) return ProcReader::cwds(pids);
    ReadResult<CwdPaths> result;
    std::vector<Pid> rest;
    for (Pid pid : pids) {
        const ListedProcess* entry = pid > 0 ? listed->find(pid) : nullptr;
        if (!entry || !entry->facts) {
            rest.push_back(pid);
        } else if (!entry->facts->cwd.empty()) {
            result.value.emplace(pid, entry->facts->cwd);
        }
    }
    if (rest.empty()) return result;
    auto read = ProcReader::cwds(rest);
    result.error = std::move(read.error);
    result.value.merge(read.value);
    return result;
}

IdentityReader::IdentityReader() : proc_(openProc()) {}

IdentityReader::~IdentityReader() = default;

std::optional<Identity> IdentityReader::read(Pid pid) const {
    if (pid <= 0 || !proc_) return std::nullopt;
    char name[16];
    std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
    UniqueFd dir = openAt(proc_.get(), name, O_PATH | O_DIRECTORY);
    if (!dir) return std::nullopt;
    Identity id;
    char target[4096];
    ssize_t n = ::readlinkat(dir.get(), "exe", target, sizeof target);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof target)
        id.executable.assign(target, static_cast<std::size_t>(n));
    char statusBuf[4096];
    if (ssize_t got = readSmall(dir.get(), "status", statusBuf, sizeof statusBuf); got > 0)
        id.realUid = ProcFiles::realUidFromStatus(
            std::string_view(statusBuf, static_cast<std::size_t>(got)));
    char statBuf[2048];
    ssize_t len = readSmall(dir.get(), "stat", statBuf, sizeof statBuf);
    Stat st;
    if (len <= 0 || !parseStat(std::string_view(statBuf, static_cast<std::size_t>(len)), st))
        return std::nullopt;
    id.startTime = ProcStartTime{st.startTicks};
    return id;
}

std::optional<Identity> identity(Pid pid) {
    return IdentityReader().read(pid);
}

}  // namespace vorlent::ProcReader
