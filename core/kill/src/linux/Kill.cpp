// Signalling on Linux. Every signal goes through a pidfd: a pidfd names one process for its
// whole life, so a signal sent through it can never reach a newcomer that was handed the
// same PID. The start time is read after the pidfd is open; if the pidfd's process is still
// there when a signal is delivered, the reading taken before was that process's own.
//
// The wait is on the pidfds themselves (one epoll set for a whole list), so a kill takes as
// long as its slowest process and no longer.
#include "vorlent/Kill.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorlent/CustomRule.h"
#include "vorlent/DockerService.h"
#include "vorlent/KillClaim.h"
#include "vorlent/Parsing.h"
#include "vorlent/ProcFiles.h"
#include "vorlent/ProcNamespace.h"
#include "vorlent/ProcReader.h"
#include "vorlent/ProcTree.h"
#include "vorlent/ScanRules.h"
#include "vorlent/SessionHosts.h"
#include "vorlent/Shell.h"
#include "vorlent/Text.h"
#include "vorlent/UniqueFd.h"

namespace vorlent::Kill {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Stopping a container waits for its own stop timeout (10 s by default) before the client
// returns; this bounds a client that hangs.
constexpr auto dockerStopDeadline = 30s;
// A stopped container's process is reaped a moment after the client returns.
constexpr auto dockerExitWait = std::chrono::milliseconds(2000);
// A process that another Vorlent is ending: its holder may have started a moment after us.
constexpr double waiterMargin = 0.5;
using ProcFiles::readSmallFileAt;
using ProcFiles::SmallRead;

// A reading of a process's files; when it failed, status says whether for want of
// descriptors, which refuses the kill, or because the process is gone or hides its files.
template <class T>
using Reading = ReadResult<T, SmallRead>;

bool noDescriptors(const auto& reading) {
    return reading.status == SmallRead::noDescriptors;
}

// A failed reading passed on as another's.
template <class T, class U>
Reading<T> failedAs(Reading<U> from) {
    return {{}, std::move(from.error), from.status};
}

// Every file of a process is read through the kill's own handle on /proc, by a name relative
// to it ("PID/file"), with the bounded reads of ProcFiles.
struct PidFile {
    char name[64];
    PidFile(Pid pid, const char* file) {
        std::snprintf(name, sizeof name, "%d/%s", static_cast<int>(pid), file);
    }
    operator const char*() const { return name; }
};

int pidfdOpen(Pid pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// 0 on success, else the errno.
int pidfdSignal(int pidfd, int sig) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0) return 0;
    return errno;
}

// A pidfd reads as ready once its process has exited (a zombie included).
bool hasExited(int pidfd, int timeoutMs = 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, timeoutMs);
    while (n < 0 && errno == EINTR);
    return n == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// A process on its way out (another Vorlent's SIGTERM, or its own exit) has given up its
// memory and with it its executable link before its pidfd reports the exit. This long is
// waited for that exit before such a process counts as one whose program cannot be told.
constexpr int exitingWaitMs = 1000;

bool isDescriptorShortage(int error) {
    return error == EMFILE || error == ENFILE;
}

// What one reading of /proc/PID/stat says about a process.
struct StatReading {
    ProcStartTime start;
    std::int64_t tty = 0;  // tty_nr: the controlling terminal's device, 0 for none
    char state = '?';
    std::string comm;
    Pid ppid = 0;
};

Reading<StatReading> readStat(int proc, Pid pid) {
    if (pid < 1) return {{}, "no such process", SmallRead::unreadable};
    auto line = readSmallFileAt(proc, PidFile(pid, "stat"));
    if (line.failed()) return failedAs<StatReading>(std::move(line));
    ProcFiles::Stat st;
    if (!ProcFiles::parseStat(line.value, st))
        return {{}, "its stat file cannot be parsed", SmallRead::unreadable};
    return {StatReading{ProcStartTime{st.startTicks}, st.ttyNr, st.state, std::string(st.comm),
                        st.ppid},
            {},
            SmallRead::ok};
}

// Absent when it cannot be read, whatever the reason; readStat tells the reasons apart.
std::optional<ProcStartTime> readStartTime(int proc, Pid pid) {
    auto stat = readStat(proc, pid);
    if (stat.failed()) return std::nullopt;
    return stat.value.start;
}

// A big clean holds a pidfd and a claim file per process at once: let it have every
// descriptor the hard limit allows. Only a clean that needs it asks: the raised limit stays
// with the program, and with every program it starts afterwards (a file manager, the docker
// client), and many of those expect the usual 1024.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// One reading of the process table: every process's parent and start time.
struct TableEntry {
    Pid pid = 0;
    Pid ppid = 0;
    ProcStartTime start;
};
struct TableReading {
    std::unordered_map<Pid, TableEntry> byPid;
    std::unordered_map<Pid, std::vector<Pid>> children;
};

// A reading this recent serves as the kill's own.
constexpr auto reusableReadingAge = std::chrono::milliseconds(500);

// The trees below roots and our own chain of parents, from the children files: what the kill
// reads of the table, without reading every process again. Absent when they cannot be read.
std::optional<TableReading> readTrees(int proc, const std::vector<Pid>& roots) {
    auto tree = ProcTree::below(roots);
    if (!tree) return std::nullopt;
    const auto self = ProcTree::selfAndAncestors();
    tree->insert(tree->end(), self.begin(), self.end());
    TableReading table;
    for (Pid pid : *tree) {
        if (table.byPid.contains(pid)) continue;
        auto stat = readStat(proc, pid);
        if (noDescriptors(stat)) return std::nullopt;
        // Gone since: nothing of it to signal, as a walk over /proc would not have found it.
        if (stat.failed()) continue;
        table.byPid[pid] = TableEntry{pid, stat.value.ppid, stat.value.start};
        table.children[stat.value.ppid].push_back(pid);
    }
    return table;
}

TableReading readProcessTable(int proc, const ProcReader::ListingSnapshot* recent,
                              const std::vector<Pid>& roots) {
    TableReading table;
    if (recent && std::chrono::steady_clock::now() - recent->takenAt <= reusableReadingAge) {
        for (const auto& p : recent->processes) {
            auto start = recent->startTime(p.pid);
            if (p.pid < 1 || !start) continue;
            table.byPid[p.pid] = TableEntry{p.pid, p.ppid, *start};
            table.children[p.ppid].push_back(p.pid);
        }
        return table;
    }
    if (auto trees = readTrees(proc, roots)) return std::move(*trees);
    ProcFiles::forEachStat(proc, [&](Pid pid, const ProcFiles::Stat& st) {
        table.byPid[pid] = TableEntry{pid, st.ppid, ProcStartTime{st.startTicks}};
        table.children[st.ppid].push_back(pid);
    });
    return table;
}

// This process and its ancestors: never signalled as part of a tree, and never descended into.
std::unordered_set<Pid> selfAndAncestors(const TableReading& table) {
    std::unordered_set<Pid> chain;
    Pid pid = ::getpid();
    while (pid > 0 && chain.insert(pid).second) {
        auto it = table.byPid.find(pid);
        if (it == table.byPid.end()) break;
        pid = it->second.ppid;
    }
    return chain;
}

// Markers of a container runtime's cgroup (Docker with either driver, Podman, containerd,
// CRI-O, Kubernetes, LXC). A container's processes are stopped through its runtime, never
// signalled as part of a tree.
bool isContainerCgroup(std::string_view cgroup) {
    static constexpr std::string_view markers[] = {
        "/docker/",         "/docker-",     "/libpod-", "/libpod_parent/", "/kubepods",  "/crio-",
        "/cri-containerd-", "/containerd/", "/lxc/",    "/lxc.payload",    "/buildkit/",
    };
    return std::any_of(std::begin(markers), std::end(markers), [&](std::string_view m) {
        return cgroup.find(m) != std::string_view::npos;
    });
}

// What /proc says about a pinned process, read by PID: it describes the pinned process only
// while that is still the one there, which the caller checks afterwards.
struct ProcessView {
    uid_t uid = 0;
    std::string executable;  // the /proc/PID/exe link; empty when it cannot be read
    std::string cmdline;     // NUL-separated, as the kernel hands it out
    StatReading stat;

    std::vector<std::string_view> argv(std::size_t most = 16) const {
        std::vector<std::string_view> out;
        std::string_view rest = cmdline;
        while (!rest.empty() && out.size() < most) {
            auto end = rest.find('\0');
            out.push_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        return out;
    }
    std::string program() const {
        if (!executable.empty()) return std::string(SessionHosts::programName(executable));
        auto args = argv(1);
        return args.empty() ? std::string() : std::string(SessionHosts::programName(args[0]));
    }
};

std::string readExecutable(int proc, Pid pid) {
    char buf[4096];
    ssize_t n = ::readlinkat(proc, PidFile(pid, "exe"), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// Failed when something could not be read.
Reading<ProcessView> readView(int proc, Pid pid) {
    Reading<ProcessView> view{{}, {}, SmallRead::ok};
    auto stat = readStat(proc, pid);
    if (stat.failed()) return failedAs<ProcessView>(std::move(stat));
    view.value.stat = std::move(stat.value);
    auto status = readSmallFileAt(proc, PidFile(pid, "status"));
    if (status.failed()) return failedAs<ProcessView>(std::move(status));
    auto uid = ProcFiles::realUidFromStatus(status.value);
    if (!uid) return {{}, "its status file names no user", SmallRead::unreadable};
    view.value.uid = *uid;
    auto cmdline = readSmallFileAt(proc, PidFile(pid, "cmdline"));
    if (cmdline.failed()) return failedAs<ProcessView>(std::move(cmdline));
    view.value.cmdline = std::move(cmdline.value);
    view.value.executable = readExecutable(proc, pid);
    return view;
}

// Text from a process (a program name, a command line) as a reason may quote it: terminal
// safe and short.
std::string shown(std::string_view text) {
    constexpr std::size_t cap = 60;  // characters
    std::string safe = Text::terminalSafe(text);
    if (Text::characterCount(safe) > cap) safe = Text::prefixCharacters(safe, cap) + "\u2026";
    return safe;
}

std::string pidText(Pid pid) {
    return "PID " + std::to_string(pid);
}

// The pseudo-terminal a controlling terminal (tty_nr) is, as its index under /dev/pts.
std::optional<std::uint32_t> ptsIndex(std::int64_t ttyNr) {
    if (ttyNr <= 0) return std::nullopt;
    auto nr = static_cast<std::uint64_t>(ttyNr);
    auto major = static_cast<std::uint32_t>((nr >> 8) & 0xfff);
    auto minor = static_cast<std::uint32_t>((nr & 0xff) | ((nr >> 12) & 0xfff00));
    if (major < 136 || major > 143) return std::nullopt;
    return (major - 136) * 256 + minor;
}

// Which pseudo-terminals live processes have for their controlling terminal, read from /proc
// the first time a process holding a master side is found, then kept for the rest of the
// kill. The master side of one of those is a terminal host: when it closes, the kernel hangs
// the terminal up and ends what runs on it, so its holder is never signalled.
class TerminalUse {
  public:
    explicit TerminalUse(int proc) : proc_(proc) {}
    enum class Host {
        no,
        yes,      // it holds the master side of a terminal that a live process has
        unknown,  // its descriptors, or which terminal a master side is, cannot be read
    };
    // Host::unknown, with the reason, when the descriptors cannot be read.
    Reading<Host> isTerminalHost(Pid pid) {
        UniqueFd fds = ProcFiles::openAt(proc_, PidFile(pid, "fd"), O_RDONLY | O_DIRECTORY);
        if (!fds) {
            const int error = errno;
            return {Host::unknown, "its descriptors: " + std::system_category().message(error),
                    isDescriptorShortage(error) ? SmallRead::noDescriptors : SmallRead::unreadable};
        }
        Reading<Host> host{Host::no, {}, SmallRead::ok};
        ProcFiles::forEachEntry(fds.get(), [&](const char* name) {
            char target[256];
            ssize_t n = ::readlinkat(fds.get(), name, target, sizeof target);
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return true;
            // /dev/ptmx, or the ptmx of a devpts of its own (/dev/pts/ptmx).
            if (SessionHosts::programName(std::string_view(target, static_cast<std::size_t>(n))) !=
                "ptmx")
                return true;
            std::string file = "fdinfo/";
            file += name;
            auto info = readSmallFileAt(proc_, PidFile(pid, file.c_str()));
            std::optional<std::uint32_t> index;
            if (noDescriptors(info)) {
                host = {Host::unknown, std::move(info.error), info.status};
                return false;
            }
            if (!info.failed()) {
                Parsing::forEachLine(info.value, [&](std::string_view line) {
                    if (!line.starts_with("tty-index:")) return;
                    index = Parsing::unsignedDecimal<std::uint32_t>(
                        Text::trimSpacesAndTabs(line.substr(10)));
                });
            }
            if (!index)
                host.value = Host::unknown;
            else if (inUse(*index))
                host.value = Host::yes;
            return host.value == Host::no;
        });
        return host;
    }

  private:
    bool inUse(std::uint32_t index) {
        if (!read_) {
            read_ = true;
            UniqueFd proc = ProcFiles::openProc();
            if (!proc) {
                unknown_ = true;
            } else {
                ProcFiles::forEachStat(proc.get(), [&](Pid, const ProcFiles::Stat& st) {
                    if (st.state == 'Z' || st.state == 'X') return;
                    if (auto pts = ptsIndex(st.ttyNr)) indexes_.insert(*pts);
                });
            }
        }
        return unknown_ || indexes_.contains(index);
    }

    int proc_;
    bool read_ = false;
    bool unknown_ = false;
    std::unordered_set<std::uint32_t> indexes_;
};

// What the process table says about the processes found below a row.
struct TreeRules {
    uid_t uid = ::getuid();
    std::string cgroup;  // our own: a process in the same one is in no other container

    static TreeRules current(int proc) {
        TreeRules rules;
        rules.cgroup = readSmallFileAt(proc, "self/cgroup").value;
        return rules;
    }
};

// Why a pinned process may not be signalled, in whatever row it is: it belongs to another
// user, or it is a session boundary. Absent when nothing stands in the way. The reading fails
// when its terminals cannot be read, and the value then says so.
Reading<std::optional<std::string>> boundary(Pid pid, const ProcessView& view,
                                             const TreeRules& rules, TerminalUse& terminals) {
    auto because = [](std::string reason) -> Reading<std::optional<std::string>> {
        return {std::move(reason), {}, SmallRead::ok};
    };
    if (pid == 1) return because("PID 1 is never signalled");
    if (view.uid != rules.uid) return because(pidText(pid) + " belongs to another user");
    const std::string program = view.program();
    if (auto host = SessionHosts::hostName(program, view.argv()); !host.empty())
        return because(pidText(pid) + " runs " + shown(host) + ", which holds a session");
    auto host = terminals.isTerminalHost(pid);
    switch (host.value) {
        case TerminalUse::Host::no:
            return {std::nullopt, std::move(host.error), host.status};
        case TerminalUse::Host::yes:
            return because(pidText(pid) + " holds a terminal that is in use");
        case TerminalUse::Host::unknown:
            break;
    }
    return {"which terminals " + pidText(pid) + " holds cannot be read", std::move(host.error),
            host.status};
}

enum class Verdict { signal, skip, shortage };

// Whether a pinned descendant may be signalled. Never: a session boundary (it holds other
// people's sessions, or a terminal someone may be typing in), a process on another
// controlling terminal than the row's, a process of another user, one that belongs to a
// container; nor anything below them. What cannot be read is not signalled either.
Verdict judgeDescendant(int proc, Pid pid, const ProcStartTime& listed, std::int64_t rowTty,
                        const TreeRules& rules, const ContainerOwners& owners,
                        TerminalUse& terminals) {
    if (owners.contains(pid)) return Verdict::skip;
    auto view = readView(proc, pid);
    if (noDescriptors(view)) return Verdict::shortage;
    if (view.failed() || view.value.stat.start != listed) return Verdict::skip;
    // A shell on a terminal of its own (a pty host's, a terminal emulator's) is someone's
    // session; a row without a terminal never ends a process that has one.
    if (view.value.stat.tty != rowTty) return Verdict::skip;
    auto cgroup = readSmallFileAt(proc, PidFile(pid, "cgroup"));
    if (noDescriptors(cgroup)) return Verdict::shortage;
    if (cgroup.failed() || (cgroup.value != rules.cgroup && isContainerCgroup(cgroup.value)))
        return Verdict::skip;
    auto refusal = boundary(pid, view.value, rules, terminals);
    // A shortage first: terminals that could not be read for want of descriptors also refuse,
    // and skipping then would leave this process running below a row that reads as ended.
    if (noDescriptors(refusal)) return Verdict::shortage;
    if (refusal.value) return Verdict::skip;
    // All of that was read by PID: it describes the pinned process only if that is still
    // the one there.
    auto now = readStat(proc, pid);
    if (noDescriptors(now)) return Verdict::shortage;
    return !now.failed() && now.value.start == listed ? Verdict::signal : Verdict::skip;
}

// Why the row's own process no longer is what the scan listed: another executable, or a
// command line that no longer gives the row's kind (a tool that only retitles itself, as
// vitest does, keeps it). Absent when it still is.
std::optional<std::string> programChanged(const ProcessItem& item, const ProcessView& view) {
    const std::string pid = pidText(item.pid);
    if (item.executable.empty()) return "what " + pid + " ran was not known when it was listed";
    if (view.executable.empty()) return "what " + pid + " runs now cannot be read";
    if (view.executable != item.executable)
        return pid + " now runs " + shown(SessionHosts::programName(view.executable));
    const std::string command = ProcReader::argsText(view.cmdline, view.stat.comm, false);
    const ProcessKind kind = item.ownKind.value_or(item.kind);
    if (kind == ProcessKind::custom) {
        if (!item.ownRule) return "the rule that listed " + pid + " is not known";
        if (!CustomRule::firstMatch(command, {*item.ownRule}))
            return pid + " now runs " + shown(command);
        return std::nullopt;
    }
    if (ScanRules::detectKind(command) != kind) return pid + " now runs " + shown(command);
    return std::nullopt;
}

enum class Role {
    holder,      // a row this call ends and reports as its own
    waiter,      // a row another Vorlent holds: only watched
    descendant,  // below a holder: signalled with it, never reported
};

constexpr std::size_t noParent = static_cast<std::size_t>(-1);

struct Member {
    Pid pid = 0;
    Role role = Role::holder;
    UniqueFd pidfd;
    std::optional<ProcStartTime> snapshot;
    std::int64_t tty = 0;  // a holder's controlling terminal, which its tree must share
    // The member it was found below (descendants only): it is signalled only once that one
    // was, so nothing below a refused, gone or spared process is ever touched.
    std::size_t parent = noParent;
    KillClaim claim;
    bool spared = false;     // a row of its own that may not be signalled: nor what is below it
    bool skipped = false;    // not signalled (spared, or below one that was not): not waited for
    bool signalled = false;  // SIGTERM was delivered
    // A descendant that exited between being judged and its SIGTERM (the wrapper above it
    // ended it on its own SIGTERM, say): what was found below it was judged too, and goes.
    bool goneAfterJudged = false;
    int refusal = 0;  // the errno of a refused SIGTERM: not waited for
    bool exited = false;

    bool watched() const { return !skipped && refusal == 0; }
};

// The shared wait: an epoll set over the members' pidfds.
class Waiter {
  public:
    explicit Waiter(int epoll) : epoll_(epoll) {}

    bool add(std::vector<Member>& members, std::size_t index) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = index;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, members[index].pidfd.get(), &ev) != 0)
            return false;
        ++watched_;
        return true;
    }

    // Until `done` holds, or the deadline passes. Marks members that exit.
    template <typename Done>
    void waitUntil(std::vector<Member>& members, SteadyClock::time_point deadline, Done done) {
        epoll_event events[256];
        while (watched_ > 0 && !done()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
            if (left.count() <= 0) return;
            int n = ::epoll_wait(epoll_.get(), events, 256,
                                 static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < n; ++i) {
                auto& m = members[events[i].data.u64];
                if (m.exited) continue;
                m.exited = true;
                ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, m.pidfd.get(), nullptr);
                --watched_;
            }
        }
    }

  private:
    UniqueFd epoll_;
    std::size_t watched_ = 0;
};

struct Batch {
    Batch(int proc, const std::vector<ProcessItem>& items, const TableReading& table,
          const std::unordered_set<Pid>& untouchable, const TreeRules& rules,
          const KillClaims& claims, const ContainerOwners& owners, TerminalUse& terminals,
          std::unordered_set<Pid>& refused, std::vector<KillResult>& results)
        : proc(proc),
          items(items),
          table(table),
          untouchable(untouchable),
          rules(rules),
          claims(claims),
          owners(owners),
          terminals(terminals),
          refused(refused),
          results(results) {}

    int proc;  // the kill's handle on /proc
    const std::vector<ProcessItem>& items;
    const TableReading& table;
    const std::unordered_set<Pid>& untouchable;
    const TreeRules& rules;
    const KillClaims& claims;
    const ContainerOwners& owners;
    TerminalUse& terminals;
    // The rows that are not ended: they are not ended below another row either.
    std::unordered_set<Pid>& refused;
    std::vector<KillResult>& results;

    std::vector<Member> members;
    std::unordered_map<Pid, std::size_t> memberOf;          // PID -> index in members
    std::vector<std::pair<std::size_t, std::size_t>> rows;  // item index -> member index

    enum class Pin { pinned, decided, noDescriptors };

    Pin decide(std::size_t r, KillOutcome outcome, std::string reason = {}) {
        if (outcome == KillOutcome::notKilled) refused.insert(items[r].pid);
        results[r] = KillResult{outcome, std::move(reason)};
        return Pin::decided;
    }

    // Whether the row's own pinned process may be signalled: decided (with the reason) when
    // not. Everything is read by PID while the pidfd holds the process, and then the pidfd is
    // asked whether the process is still there: if it is, what was read was its own.
    Pin judgeRow(std::size_t r, const Member& m) {
        const ProcessItem& item = items[r];
        if (hasExited(m.pidfd.get())) return decide(r, KillOutcome::endedElsewhere);
        auto view = readView(proc, item.pid);
        if (noDescriptors(view)) return Pin::noDescriptors;
        std::optional<std::string> refusal;
        if (view.failed()) {
            refusal = "what " + pidText(item.pid) + " is cannot be read";
        } else {
            auto bounds = boundary(item.pid, view.value, rules, terminals);
            if (noDescriptors(bounds)) return Pin::noDescriptors;
            refusal = std::move(bounds.value);
            if (!refusal) refusal = programChanged(item, view.value);
        }
        const bool unreadable = view.failed() || view.value.executable.empty();
        if (hasExited(m.pidfd.get(), refusal && unreadable ? exitingWaitMs : 0))
            return decide(r, KillOutcome::endedElsewhere);
        if (refusal) return decide(r, KillOutcome::notKilled, std::move(*refusal));
        return Pin::pinned;
    }

    // Pins the row `r`; decides its outcome at once when there is nothing to signal.
    Pin pinRow(std::size_t r) {
        const ProcessItem& item = items[r];
        if (item.pid == 1) return decide(r, KillOutcome::notKilled, "PID 1 is never signalled");
        const std::string replaced = pidText(item.pid) + " is now another process";
        if (auto known = memberOf.find(item.pid); known != memberOf.end()) {
            Member& m = members[known->second];
            if (m.role != Role::descendant) {  // listed twice: one process, one outcome
                rows.push_back({r, known->second});
                return Pin::pinned;
            }
            if (!item.startTime) {
                // It may be this very process: it is not ended below the other row either.
                m.spared = true;
                return decide(r, KillOutcome::notKilled,
                              pidText(item.pid) + " was listed without a start time");
            }
            // Found below an earlier row: it is a row of its own, so it is judged and claimed
            // as one, and no longer waits on the process it was found below.
            if (!shouldSendSIGTERM(item.startTime, m.snapshot))
                return decide(r, KillOutcome::notKilled, replaced);
            Pin judged = judgeRow(r, m);
            if (judged == Pin::decided) m.spared = true;
            if (judged != Pin::pinned) return judged;
            m.parent = noParent;
            auto claimed = claimRow(m);
            if (claimed == Pin::pinned) rows.push_back({r, known->second});
            if (claimed == Pin::decided) decide(r, KillOutcome::endedElsewhere);
            return claimed;
        }
        if (!item.startTime)
            return decide(r, KillOutcome::notKilled,
                          pidText(item.pid) + " was listed without a start time");
        UniqueFd fd(pidfdOpen(item.pid));
        if (!fd) {
            int error = errno;
            if (isDescriptorShortage(error)) return Pin::noDescriptors;
            // ESRCH: the process is gone already. Anything else (no pidfds on this kernel):
            // it cannot be pinned, so it is not signalled.
            if (error == ESRCH) return decide(r, KillOutcome::endedElsewhere);
            return decide(r, KillOutcome::notKilled, pidText(item.pid) + " could not be pinned");
        }
        Member m;
        m.pid = item.pid;
        auto stat = readStat(proc, item.pid);
        if (noDescriptors(stat)) return Pin::noDescriptors;
        if (!stat.failed()) {
            m.snapshot = stat.value.start;
            m.tty = stat.value.tty;
        }
        if (!m.snapshot && hasExited(fd.get())) return decide(r, KillOutcome::endedElsewhere);
        if (!shouldSendSIGTERM(item.startTime, m.snapshot))
            return decide(r, KillOutcome::notKilled, replaced);
        m.pidfd = std::move(fd);
        if (Pin judged = judgeRow(r, m); judged != Pin::pinned) return judged;
        auto claimed = claimRow(m);
        if (claimed == Pin::decided) decide(r, KillOutcome::endedElsewhere);
        if (claimed != Pin::pinned) return claimed;
        memberOf[m.pid] = members.size();
        rows.push_back({r, members.size()});
        members.push_back(std::move(m));
        return Pin::pinned;
    }

    // Takes the claim on a pinned row and makes it a holder or a waiter; decided when it had
    // already gone.
    Pin claimRow(Member& m) {
        Role role = Role::holder;
        if (m.snapshot) {
            switch (claims.tryClaim(m.pid, *m.snapshot, m.claim)) {
                case KillClaims::Result::noDescriptors:
                    return Pin::noDescriptors;
                case KillClaims::Result::lost:
                    role = Role::waiter;
                    break;
                case KillClaims::Result::held:
                    // Exited before we held it: whoever ended it (another Vorlent that has
                    // just let go, or the process itself), it was not us.
                    if (hasExited(m.pidfd.get())) {
                        m.claim.release();
                        return Pin::decided;
                    }
                    break;
                case KillClaims::Result::unclaimed:
                    break;
            }
        }
        m.role = role;
        return Pin::pinned;
    }

    // Pins every process below the row's process, as the reading saw them. False when
    // descriptors ran out part way.
    bool pinTree(std::size_t rootIndex) {
        const Pid root = members[rootIndex].pid;
        const std::int64_t rowTty = members[rootIndex].tty;
        std::deque<std::pair<Pid, std::size_t>> queue{{root, rootIndex}};
        std::unordered_set<Pid> seen{root};
        while (!queue.empty()) {
            auto [parent, parentIndex] = queue.front();
            queue.pop_front();
            auto it = table.children.find(parent);
            if (it == table.children.end()) continue;
            for (Pid pid : it->second) {
                if (!seen.insert(pid).second) continue;
                if (untouchable.contains(pid) || memberOf.contains(pid) || refused.contains(pid))
                    continue;
                const ProcStartTime listed = table.byPid.at(pid).start;
                UniqueFd fd(pidfdOpen(pid));
                if (!fd && isDescriptorShortage(errno)) return false;
                if (!fd) continue;
                auto now = readStat(proc, pid);
                if (noDescriptors(now)) return false;
                // Gone or handed on since the reading: what it was (a session host, say) can
                // no longer be checked, so nothing below it is touched either.
                if (now.failed() || now.value.start != listed) continue;
                Verdict verdict =
                    judgeDescendant(proc, pid, listed, rowTty, rules, owners, terminals);
                if (verdict == Verdict::shortage) return false;
                if (verdict == Verdict::skip) continue;  // and nothing below it
                Member m;
                m.pid = pid;
                m.role = Role::descendant;
                m.pidfd = std::move(fd);
                m.snapshot = listed;
                m.parent = parentIndex;
                memberOf[pid] = members.size();
                queue.push_back({pid, members.size()});
                members.push_back(std::move(m));
            }
        }
        return true;
    }

    // Drops the members from `size` on (a row that goes to the next batch).
    void truncate(std::size_t size) {
        while (members.size() > size) {
            memberOf.erase(members.back().pid);
            members.pop_back();
        }
    }

    // Pins what it can of `pending`; returns the rows left for a later batch. When not even
    // one row fits, they are refused for it, or with mayRetry all returned undecided.
    std::vector<std::size_t> pin(const std::vector<std::size_t>& pending, bool mayRetry) {
        for (std::size_t i = 0; i < pending.size(); ++i) {
            std::size_t r = pending[i];
            std::size_t mark = members.size();
            std::size_t rowMark = rows.size();
            Pin result = pinRow(r);
            bool complete = result != Pin::noDescriptors;
            if (result == Pin::pinned) {
                const std::size_t index = rows.back().second;
                const Member& m = members[index];
                // A tool's helpers (a `go run` binary, test workers, the server an npm script
                // started) go with it: the row's whole tree, as the reading saw it.
                bool walk =
                    m.role == Role::holder && rows.size() > rowMark && members.size() > mark;
                // With nothing else pinned, a tree too big for the descriptors goes as far as
                // it got; otherwise it waits for a batch of its own (or for a raised limit).
                if (walk && !pinTree(index) && (rowMark != 0 || mayRetry)) complete = false;
            }
            if (!complete) {
                truncate(mark);
                rows.resize(rowMark);
                if (rows.empty() && result == Pin::noDescriptors && !mayRetry) {
                    // Not even one process fits: nothing can be signalled safely.
                    for (std::size_t j = i; j < pending.size(); ++j)
                        decide(pending[j], KillOutcome::notKilled, "too few file descriptors");
                    return {};
                }
                return {pending.begin() + static_cast<std::ptrdiff_t>(i), pending.end()};
            }
        }
        return {};
    }

    // Held from the start so that the checks before SIGKILL can still open a file once every
    // other descriptor is a pidfd.
    UniqueFd reserve{::open("/dev/null", O_RDONLY | O_CLOEXEC)};

    void run(Waiter& waiter, double grace) {
        const auto start = SteadyClock::now();
        // SIGTERM in pinning order, where a process always comes after the one it was found
        // below: each descendant only once that one was signalled.
        for (auto& m : members) {
            if (m.role == Role::waiter) continue;
            bool mayGo = !m.spared && (m.parent == noParent || members[m.parent].signalled ||
                                       members[m.parent].goneAfterJudged);
            if (!mayGo) {
                m.skipped = true;
                continue;
            }
            int error = pidfdSignal(m.pidfd.get(), SIGTERM);
            if (error == 0)
                m.signalled = true;
            else if (error == ESRCH)  // it exited since pinning, which the wait will see
                m.goneAfterJudged = m.role == Role::descendant;
            else
                m.refusal = error;
        }
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].watched() && !waiter.add(members, i)) members[i].refusal = EBADF;
        }
        auto allGone = [&] {
            return std::all_of(members.begin(), members.end(),
                               [](const Member& m) { return m.exited || !m.watched(); });
        };
        auto seconds = [](double s) {
            return std::chrono::duration_cast<SteadyClock::duration>(
                std::chrono::duration<double>(s));
        };
        waiter.waitUntil(members, start + seconds(grace), allGone);

        // SIGKILL to whatever of ours is still the process it was.
        reserve.reset();
        for (auto& m : members) {
            if (!m.signalled || m.exited) continue;
            if (shouldEscalateToSIGKILL(m.snapshot, readStartTime(proc, m.pid)))
                pidfdSignal(m.pidfd.get(), SIGKILL);
        }
        const auto killDeadline = SteadyClock::now() + seconds(sigkillWait);
        waiter.waitUntil(members, killDeadline, allGone);
        std::vector<bool> holderEnded(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) holderEnded[i] = members[i].exited;
        // Another Vorlent's kill may have begun a little after ours, and it gives the usual
        // grace period whatever ours was.
        const auto waiterDeadline = start + seconds(gracePeriod + sigkillWait + waiterMargin);
        waiter.waitUntil(members, std::max(killDeadline, waiterDeadline), [&] {
            return std::all_of(members.begin(), members.end(),
                               [](const Member& m) { return m.role != Role::waiter || m.exited; });
        });

        for (auto [r, index] : rows) {
            const Member& m = members[index];
            const std::string pid = pidText(m.pid);
            if (m.role == Role::waiter) {
                results[r] =
                    m.exited ? KillResult{KillOutcome::endedElsewhere, {}}
                             : KillResult{KillOutcome::notKilled, "another Vorlent is ending " +
                                                                      pid + ", and it still runs"};
            } else if (m.refusal != 0) {
                results[r] = {KillOutcome::notKilled,
                              m.refusal == EPERM   ? "not permitted to signal " + pid
                              : m.refusal == EBADF ? pid + " could not be waited for"
                                                   : pid + " could not be signalled"};
            } else if (!m.signalled) {
                // Gone before SIGTERM reached it.
                results[r] =
                    m.exited ? KillResult{KillOutcome::endedElsewhere, {}}
                             : KillResult{KillOutcome::notKilled, pid + " could not be signalled"};
            } else if (holderEnded[index]) {
                results[r] = {KillOutcome::confirmed, {}};
            } else {
                results[r] = {KillOutcome::notKilled, pid + " still runs after SIGKILL"};
            }
        }
    }
};

// The signal sequence for these rows, in batches when descriptors run short.
void killSignalled(int proc, const std::vector<ProcessItem>& items,
                   std::vector<std::size_t> pending, const ContainerOwners& owners,
                   const KillClaims& claims, const ProcReader::ListingSnapshot* recentListing,
                   std::vector<KillResult>& results, double grace) {
    if (pending.empty()) return;
    std::vector<Pid> roots;
    roots.reserve(pending.size());
    for (std::size_t r : pending) roots.push_back(items[r].pid);
    const TableReading table = readProcessTable(proc, recentListing, roots);
    const auto untouchable = selfAndAncestors(table);
    const auto rules = TreeRules::current(proc);
    TerminalUse terminals(proc);
    std::unordered_set<Pid> refused;
    bool mayRaise = true;
    while (!pending.empty()) {
        int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0) {
            // Without a way to wait, no kill could be seen through.
            for (std::size_t r : pending)
                results[r] = {KillOutcome::notKilled, "no way to wait for the processes"};
            return;
        }
        Waiter waiter(epoll);
        Batch batch(proc, items, table, untouchable, rules, claims, owners, terminals, refused,
                    results);
        // The first batch that runs short gets a raised limit and goes on, rather than
        // leaving the rest to batches of their own, each with its grace period.
        auto deferred = batch.pin(pending, /*mayRetry=*/mayRaise);
        if (!deferred.empty() && mayRaise) {
            mayRaise = false;
            raiseDescriptorLimit();
            deferred = batch.pin(deferred, /*mayRetry=*/false);
        }
        batch.run(waiter, grace);
        pending = std::move(deferred);
    }
}

// Waits for a pidfd to report its process's exit, until the deadline; true when it did.
bool waitForExit(int pidfd, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        pollfd p{pidfd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (n < 0 && errno == EINTR) continue;
        return n == 1;
    }
}

// The Docker path for one item: true when it was decided here; false to fall back to signals
// (the client failed and the process still runs). The process is pinned before the stop, and
// it counts as ended only when its pidfd says it has exited: a daemon that answers for another
// process, or a stop that returns while the process runs on, ends nothing.
bool stopThroughDocker(int proc, const ProcessItem& item, const std::string& container,
                       const std::string& client, const KillClaims& claims, KillResult& result) {
    const std::string pid = pidText(item.pid);
    if (!item.startTime) {
        result = {KillOutcome::notKilled, pid + " was listed without a start time"};
        return true;
    }
    UniqueFd pidfd(pidfdOpen(item.pid));
    if (!pidfd) {
        result = errno == ESRCH ? KillResult{KillOutcome::endedElsewhere, {}}
                                : KillResult{KillOutcome::notKilled, pid + " could not be pinned"};
        return true;
    }
    auto snapshot = readStartTime(proc, item.pid);
    if (!shouldSendSIGTERM(item.startTime, snapshot) || hasExited(pidfd.get())) {
        result = hasExited(pidfd.get())
                     ? KillResult{KillOutcome::endedElsewhere, {}}
                     : KillResult{KillOutcome::notKilled, pid + " is now another process"};
        return true;
    }
    KillClaim claim;
    if (claims.tryClaim(item.pid, *snapshot, claim) == KillClaims::Result::lost) {
        result =
            waitForExit(pidfd.get(),
                        std::chrono::duration_cast<std::chrono::milliseconds>(dockerStopDeadline))
                ? KillResult{KillOutcome::endedElsewhere, {}}
                : KillResult{KillOutcome::notKilled,
                             "another Vorlent is ending " + pid + ", and it still runs"};
        return true;
    }
    const bool stopped = !Shell::run(client, {"stop", container}, dockerStopDeadline).failed();
    if (waitForExit(pidfd.get(), stopped ? dockerExitWait : std::chrono::milliseconds(0))) {
        // Gone. Only a stop that worked ended it here; after a failed one it may have exited
        // by itself.
        result = {stopped ? KillOutcome::confirmed : KillOutcome::endedElsewhere, {}};
        return true;
    }
    if (stopped) {
        result = {KillOutcome::notKilled,
                  "docker stopped " + shown(container) + ", but " + pid + " still runs"};
        return true;
    }
    return false;
}

}  // namespace

std::vector<KillResult> killAll(const std::vector<ProcessItem>& items,
                                const ContainerOwners& containerOwners,
                                std::shared_ptr<const ProcReader::ListingSnapshot> recentListing,
                                const DockerService::Client& dockerClient, double grace) {
    std::vector<KillResult> results(items.size());
    if (items.empty()) return results;
    // PIDs read from another namespace's /proc name other processes than ours reach.
    if (auto foreign = ProcNamespace::foreignProcReason()) {
        for (auto& result : results) result.reason = *foreign;
        return results;
    }
    const KillClaims claims = KillClaims::open();
    // Without a private folder for claims, two Vorlents could each end and log the same
    // process, or one could take the other's half-finished kill for its own.
    if (!claims.enabled()) {
        for (auto& result : results) result.reason = "cannot end processes: " + claims.failure();
        return results;
    }
    const UniqueFd proc = ProcFiles::openProc();
    // Without it nothing can be pinned and checked: nothing is signalled.
    if (!proc) {
        for (auto& result : results) result.reason = "/proc cannot be read";
        return results;
    }

    // A container's processes are stopped through Docker, whatever their kind, side by side;
    // a failed stop falls back to the signals below.
    std::vector<std::size_t> signalled;
    std::vector<std::size_t> docker;
    std::optional<std::string> client;
    for (std::size_t r = 0; r < items.size(); ++r) {
        if (containerOwners.contains(items[r].pid)) {
            if (!client) client = DockerService::cliPath(dockerClient).value_or("");
            if (!client->empty()) {
                docker.push_back(r);
                continue;
            }
        }
        signalled.push_back(r);
    }
    if (!docker.empty()) {
        std::vector<char> decided(docker.size(), 0);
        auto stop = [&](std::size_t i) {
            std::size_t r = docker[i];
            decided[i] = stopThroughDocker(proc.get(), items[r], containerOwners.at(items[r].pid),
                                           *client, claims, results[r]);
        };
        std::vector<std::thread> stops;
        for (std::size_t i = 0; i < docker.size(); ++i) {
            try {
                stops.emplace_back(stop, i);
            } catch (const std::system_error&) {
                stop(i);  // no thread to spare: this one waits its turn
            }
        }
        for (auto& t : stops) t.join();
        for (std::size_t i = 0; i < docker.size(); ++i)
            if (!decided[i]) signalled.push_back(docker[i]);
        std::sort(signalled.begin(), signalled.end());
    }
    killSignalled(proc.get(), items, std::move(signalled), containerOwners, claims,
                  recentListing.get(), results, grace);
    return results;
}

bool shouldSendSIGTERM(const std::optional<ProcStartTime>& expected,
                       const std::optional<ProcStartTime>& current) {
    return expected && current && *current == *expected;
}

bool shouldEscalateToSIGKILL(const std::optional<ProcStartTime>& snapshot,
                             const std::optional<ProcStartTime>& current) {
    return snapshot && current && *snapshot == *current;
}

}  // namespace vorlent::Kill
