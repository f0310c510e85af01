// Signalling on Linux. Every signal goes through a pidfd: a pidfd names one process for its
// whole life, so a signal sent through it can never reach a newcomer that was handed the
// same PID. The start time is read after the pidfd is open; if the pidfd's process is still
// there when a signal is delivered, the reading taken before was that process's own.
//
// The wait is on the pidfds themselves (one epoll set for a whole list), so a kill takes as
// long as its slowest process and no longer.
#include "vorlent/KillCore.h"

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

#include "linux/ProcFiles.h"
#include "vorlent/DockerService.h"
#include "vorlent/KillClaim.h"
#include "vorlent/Parsing.h"
#include "vorlent/ProcNamespace.h"
#include "vorlent/ProcReader.h"
#include "vorlent/SessionHosts.h"
#include "vorlent/Shell.h"
#include "vorlent/UniqueFd.h"

namespace vorlent::KillCore {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Stopping a container waits for its own stop timeout (10 s by default) before the client
// returns; this bounds a client that hangs.
constexpr auto dockerStopDeadline = 30s;
// A process that another Vorlent is ending: its holder may have started a moment after us.
constexpr double waiterMargin = 0.5;
using ProcFiles::readSmallFile;
using ProcFiles::ticksPerSecond;

std::string procPath(Pid pid, const char* file) {
    return ProcFiles::pidPath(pid, file);
}

int pidfdOpen(Pid pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// 0 on success, else the errno.
int pidfdSignal(int pidfd, int sig) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0) return 0;
    return errno;
}

// A pidfd reads as ready once its process has exited (a zombie included).
bool hasExited(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool isDescriptorShortage(int error) {
    return error == EMFILE || error == ENFILE;
}

std::optional<ProcStartTime> readStartTime(Pid pid, bool& shortage) {
    shortage = false;
    auto line = readSmallFile(procPath(pid, "stat"), &shortage);
    if (!line) return std::nullopt;
    return parseStatStartTime(*line, ticksPerSecond());
}

// A big clean holds a pidfd and a claim file per process at once: let it have every
// descriptor the hard limit allows.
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

TableReading readProcessTable(const ProcReader::ListingSnapshot* recent) {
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
    UniqueFd proc = ProcFiles::openProc();
    if (!proc) return table;
    const long hz = ticksPerSecond();
    char path[32];
    char statBuf[2048];
    ProcFiles::forEachPid(proc.get(), [&](Pid pid, const char*) {
        std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
        ssize_t n = ProcFiles::readSmall(proc.get(), path, statBuf, sizeof statBuf);
        ProcFiles::Stat st;
        if (n <= 0 ||
            !ProcFiles::parseStat(std::string_view(statBuf, static_cast<std::size_t>(n)), st))
            return;
        auto start = ProcFiles::startTimeOfTicks(st.startTicks, hz);
        if (!start) return;
        table.byPid[pid] = TableEntry{pid, st.ppid, *start};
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

// The real user ID on the "Uid:" line of /proc/PID/status.
std::optional<uid_t> realUid(std::string_view status) {
    std::optional<uid_t> uid;
    Parsing::forEachLine(status, [&](std::string_view line) {
        if (uid || !line.starts_with("Uid:")) return;
        line.remove_prefix(4);
        while (!line.empty() && (line.front() == '\t' || line.front() == ' '))
            line.remove_prefix(1);
        auto end = line.find_first_of("\t ");
        uid = Parsing::unsignedDecimal<uid_t>(line.substr(0, end));
    });
    return uid;
}

// The program a process runs: its executable, else its argv[0].
std::string programOf(Pid pid, bool& shortage) {
    char buf[4096];
    ssize_t n = ::readlink(procPath(pid, "exe").c_str(), buf, sizeof buf);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf)
        return std::string(
            SessionHosts::programName(std::string_view(buf, static_cast<std::size_t>(n))));
    auto cmdline = readSmallFile(procPath(pid, "cmdline"), &shortage);
    if (!cmdline) return {};
    std::string_view argv0(cmdline->c_str());
    return std::string(SessionHosts::programName(argv0));
}

// What the process table says about the processes found below a row.
struct TreeRules {
    uid_t uid = ::getuid();
    std::string cgroup;  // our own: a process in the same one is in no other container

    static TreeRules current() {
        TreeRules rules;
        rules.cgroup = readSmallFile("/proc/self/cgroup").value_or("");
        return rules;
    }
};

enum class Verdict { signal, skip, shortage };

// Whether a pinned descendant may be signalled. Never: a session host (it holds other
// people's sessions), a process of another user, one that belongs to a container; nor
// anything below them. What cannot be read is not signalled either.
Verdict judgeDescendant(Pid pid, const ProcStartTime& listed, const TreeRules& rules,
                        const ContainerOwners& owners) {
    if (owners.contains(pid)) return Verdict::skip;
    bool shortage = false;
    auto status = readSmallFile(procPath(pid, "status"), &shortage);
    if (shortage) return Verdict::shortage;
    auto uid = status ? realUid(*status) : std::nullopt;
    if (!uid || *uid != rules.uid) return Verdict::skip;
    auto program = programOf(pid, shortage);
    if (shortage) return Verdict::shortage;
    if (SessionHosts::isSessionHost(program)) return Verdict::skip;
    auto cgroup = readSmallFile(procPath(pid, "cgroup"), &shortage);
    if (shortage) return Verdict::shortage;
    if (!cgroup || (*cgroup != rules.cgroup && isContainerCgroup(*cgroup))) return Verdict::skip;
    // All of that was read by PID: it describes the pinned process only if that is still
    // the one there.
    auto now = readStartTime(pid, shortage);
    if (shortage) return Verdict::shortage;
    return now == listed ? Verdict::signal : Verdict::skip;
}

enum class Role {
    holder,      // a row this call ends and reports as its own
    waiter,      // a row another Vorlent holds: only watched
    descendant,  // below a holder: signalled with it, never reported
};

struct Member {
    Pid pid = 0;
    Role role = Role::holder;
    UniqueFd pidfd;
    std::optional<ProcStartTime> snapshot;
    KillClaim claim;
    bool refused = false;  // the kernel refused SIGTERM: not waited for
    bool exited = false;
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
    Batch(const std::vector<ProcessItem>& items, const TableReading& table,
          const std::unordered_set<Pid>& untouchable, const TreeRules& rules,
          const KillClaims& claims, const ContainerOwners& owners,
          std::vector<KillOutcome>& outcomes)
        : items(items),
          table(table),
          untouchable(untouchable),
          rules(rules),
          claims(claims),
          owners(owners),
          outcomes(outcomes) {}

    const std::vector<ProcessItem>& items;
    const TableReading& table;
    const std::unordered_set<Pid>& untouchable;
    const TreeRules& rules;
    const KillClaims& claims;
    const ContainerOwners& owners;
    std::vector<KillOutcome>& outcomes;

    std::vector<Member> members;
    std::unordered_map<Pid, std::size_t> memberOf;          // PID -> index in members
    std::vector<std::pair<std::size_t, std::size_t>> rows;  // item index -> member index

    enum class Pin { pinned, decided, noDescriptors };

    // Pins the row `r`; decides its outcome at once when there is nothing to signal.
    Pin pinRow(std::size_t r) {
        const ProcessItem& item = items[r];
        if (auto known = memberOf.find(item.pid); known != memberOf.end()) {
            Member& m = members[known->second];
            if (m.role != Role::descendant) {  // listed twice: one process, one outcome
                rows.push_back({r, known->second});
                return Pin::pinned;
            }
            // Found below an earlier row: it is a row of its own, so it is claimed as one.
            if (!shouldSendSIGTERM(item.startTime, m.snapshot)) {
                outcomes[r] = KillOutcome::notKilled;
                return Pin::decided;
            }
            auto claimed = claimRow(m);
            if (claimed == Pin::pinned) rows.push_back({r, known->second});
            if (claimed == Pin::decided) outcomes[r] = KillOutcome::endedElsewhere;
            return claimed;
        }
        UniqueFd fd(pidfdOpen(item.pid));
        if (!fd) {
            int error = errno;
            if (isDescriptorShortage(error)) return Pin::noDescriptors;
            // ESRCH: the process is gone already. Anything else (no pidfds on this kernel):
            // it cannot be pinned, so it is not signalled.
            outcomes[r] = error == ESRCH ? KillOutcome::endedElsewhere : KillOutcome::notKilled;
            return Pin::decided;
        }
        Member m;
        m.pid = item.pid;
        bool shortage = false;
        m.snapshot = readStartTime(item.pid, shortage);
        if (shortage) return Pin::noDescriptors;
        if (!m.snapshot && hasExited(fd.get())) {
            outcomes[r] = KillOutcome::endedElsewhere;
            return Pin::decided;
        }
        if (!shouldSendSIGTERM(item.startTime, m.snapshot)) {
            outcomes[r] = KillOutcome::notKilled;
            return Pin::decided;
        }
        m.pidfd = std::move(fd);
        auto claimed = claimRow(m);
        if (claimed == Pin::decided) outcomes[r] = KillOutcome::endedElsewhere;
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
    bool pinTree(Pid root) {
        std::deque<Pid> queue{root};
        std::unordered_set<Pid> seen{root};
        while (!queue.empty()) {
            Pid parent = queue.front();
            queue.pop_front();
            auto it = table.children.find(parent);
            if (it == table.children.end()) continue;
            for (Pid pid : it->second) {
                if (!seen.insert(pid).second) continue;
                if (untouchable.contains(pid) || memberOf.contains(pid)) continue;
                const ProcStartTime listed = table.byPid.at(pid).start;
                UniqueFd fd(pidfdOpen(pid));
                if (!fd && isDescriptorShortage(errno)) return false;
                bool shortage = false;
                auto now = fd ? readStartTime(pid, shortage) : std::nullopt;
                if (shortage) return false;
                // Gone or handed on since the reading: what it was (a session host, say) can
                // no longer be checked, so nothing below it is touched either.
                if (!fd || now != listed) continue;
                Verdict verdict = judgeDescendant(pid, listed, rules, owners);
                if (verdict == Verdict::shortage) return false;
                if (verdict == Verdict::skip) continue;  // and nothing below it
                Member m;
                m.pid = pid;
                m.role = Role::descendant;
                m.pidfd = std::move(fd);
                m.snapshot = listed;
                memberOf[pid] = members.size();
                members.push_back(std::move(m));
                queue.push_back(pid);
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

    // Pins what it can of `pending`; returns the rows left for a later batch.
    std::vector<std::size_t> pin(const std::vector<std::size_t>& pending) {
        for (std::size_t i = 0; i < pending.size(); ++i) {
            std::size_t r = pending[i];
            std::size_t mark = members.size();
            std::size_t rowMark = rows.size();
            Pin result = pinRow(r);
            bool complete = result != Pin::noDescriptors;
            if (result == Pin::pinned) {
                const Member& m = members[rows.back().second];
                // A tool's helpers (a `go run` binary, test workers, the server an npm script
                // started) go with it: the row's whole tree, as the reading saw it.
                bool walk =
                    m.role == Role::holder && rows.size() > rowMark && members.size() > mark;
                // With nothing else pinned, a tree too big for the descriptors goes as far as
                // it got; otherwise it waits for a batch of its own.
                if (walk && !pinTree(m.pid) && rowMark != 0) complete = false;
            }
            if (!complete) {
                truncate(mark);
                rows.resize(rowMark);
                if (rows.empty() && result == Pin::noDescriptors) {
                    // Not even one process fits: nothing can be signalled safely.
                    for (std::size_t j = i; j < pending.size(); ++j)
                        outcomes[pending[j]] = KillOutcome::notKilled;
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

    void run(Waiter& waiter) {
        const auto start = SteadyClock::now();
        // SIGTERM to every holder and descendant.
        for (auto& m : members) {
            if (m.role == Role::waiter) continue;
            int error = pidfdSignal(m.pidfd.get(), SIGTERM);
            // ESRCH: it exited since pinning, which the wait will see.
            if (error != 0 && error != ESRCH) m.refused = true;
        }
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (!members[i].refused && !waiter.add(members, i)) members[i].refused = true;
        }
        auto allGone = [&] {
            return std::all_of(members.begin(), members.end(),
                               [](const Member& m) { return m.exited || m.refused; });
        };
        auto seconds = [](double s) {
            return std::chrono::duration_cast<SteadyClock::duration>(
                std::chrono::duration<double>(s));
        };
        waiter.waitUntil(members, start + seconds(gracePeriod), allGone);

        // SIGKILL to whatever of ours is still the process it was.
        reserve.reset();
        for (auto& m : members) {
            if (m.role == Role::waiter || m.exited || m.refused) continue;
            if (shouldEscalateToSIGKILL(m.snapshot, startTime(m.pid)))
                pidfdSignal(m.pidfd.get(), SIGKILL);
        }
        const auto killDeadline = SteadyClock::now() + seconds(sigkillWait);
        waiter.waitUntil(members, killDeadline, allGone);
        std::vector<bool> holderEnded(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) holderEnded[i] = members[i].exited;
        // Another Vorlent's kill may have begun a little after ours.
        const auto waiterDeadline = start + seconds(gracePeriod + sigkillWait + waiterMargin);
        waiter.waitUntil(members, std::max(killDeadline, waiterDeadline), [&] {
            return std::all_of(members.begin(), members.end(),
                               [](const Member& m) { return m.role != Role::waiter || m.exited; });
        });

        for (auto [r, index] : rows) {
            const Member& m = members[index];
            if (m.role == Role::waiter)
                outcomes[r] = m.exited ? KillOutcome::endedElsewhere : KillOutcome::notKilled;
            else
                outcomes[r] = !m.refused && holderEnded[index] ? KillOutcome::confirmed
                                                               : KillOutcome::notKilled;
        }
    }
};

// The signal sequence for these rows, in batches when descriptors run short.
void killSignalled(const std::vector<ProcessItem>& items, std::vector<std::size_t> pending,
                   const ContainerOwners& owners, const KillClaims& claims,
                   const ProcReader::ListingSnapshot* recentListing,
                   std::vector<KillOutcome>& outcomes) {
    if (pending.empty()) return;
    const TableReading table = readProcessTable(recentListing);
    const auto untouchable = selfAndAncestors(table);
    const auto rules = TreeRules::current();
    while (!pending.empty()) {
        int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0) {
            // Without a way to wait, no kill could be seen through.
            for (std::size_t r : pending) outcomes[r] = KillOutcome::notKilled;
            return;
        }
        Waiter waiter(epoll);
        Batch batch(items, table, untouchable, rules, claims, owners, outcomes);
        auto deferred = batch.pin(pending);
        batch.run(waiter);
        pending = std::move(deferred);
    }
}

// The Docker path for one item: true when it was decided here (stopped, or left to the other
// Vorlent that holds it); false to fall back to signals.
bool stopThroughDocker(const ProcessItem& item, const std::string& container,
                       const std::string& client, const KillClaims& claims, KillOutcome& outcome) {
    UniqueFd pidfd(pidfdOpen(item.pid));
    KillClaim claim;
    if (pidfd) {
        if (auto snapshot = startTime(item.pid)) {
            if (claims.tryClaim(item.pid, *snapshot, claim) == KillClaims::Result::lost) {
                pollfd p{pidfd.get(), POLLIN, 0};
                int timeout = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(dockerStopDeadline)
                        .count());
                int n;
                do n = ::poll(&p, 1, timeout);
                while (n < 0 && errno == EINTR);
                outcome = n == 1 ? KillOutcome::endedElsewhere : KillOutcome::notKilled;
                return true;
            }
        }
    }
    if (Shell::run(client, {"stop", container}, dockerStopDeadline).ok) {
        outcome = KillOutcome::confirmed;
        return true;
    }
    return false;
}

}  // namespace

std::vector<KillOutcome> killAll(const std::vector<ProcessItem>& items,
                                 const ContainerOwners& containerOwners,
                                 std::shared_ptr<const ProcReader::ListingSnapshot> recentListing,
                                 const DockerService::Client& dockerClient) {
    std::vector<KillOutcome> outcomes(items.size(), KillOutcome::notKilled);
    // PIDs read from another namespace's /proc name other processes than ours reach.
    if (items.empty() || ProcNamespace::foreignProcReason()) return outcomes;
    raiseDescriptorLimit();
    const KillClaims claims = KillClaims::open();

    // Containers are stopped through Docker, side by side; a failed stop falls back to the
    // signals below.
    std::vector<std::size_t> signalled;
    std::vector<std::size_t> docker;
    std::optional<std::string> client;
    for (std::size_t r = 0; r < items.size(); ++r) {
        if (items[r].kind == ProcessKind::docker && containerOwners.contains(items[r].pid)) {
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
            decided[i] = stopThroughDocker(items[r], containerOwners.at(items[r].pid), *client,
                                           claims, outcomes[r]);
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
    killSignalled(items, std::move(signalled), containerOwners, claims, recentListing.get(),
                  outcomes);
    return outcomes;
}

KillOutcome kill(const ProcessItem& item, const ContainerOwners& containerOwners,
                 const DockerService::Client& dockerClient) {
    return killAll({item}, containerOwners, nullptr, dockerClient).front();
}

KillOutcome killPosix(Pid pid, const std::optional<ProcStartTime>& expected) {
    ProcessItem item;
    item.pid = pid;
    item.startTime = expected;
    return killAll({item}, {}).front();
}

std::optional<ProcStartTime> parseStatStartTime(std::string_view statLine, long hz) {
    ProcFiles::Stat st;
    if (!ProcFiles::parseStat(statLine, st)) return std::nullopt;
    return ProcFiles::startTimeOfTicks(st.startTicks, hz);
}

std::optional<ProcStartTime> startTime(Pid pid) {
    if (pid < 1) return std::nullopt;
    auto line = readSmallFile(procPath(pid, "stat"));
    if (!line) return std::nullopt;
    return parseStatStartTime(*line, ticksPerSecond());
}

bool shouldSendSIGTERM(const std::optional<ProcStartTime>& expected,
                       const std::optional<ProcStartTime>& current) {
    if (!expected) return true;
    return current && *current == *expected;
}

bool shouldEscalateToSIGKILL(const std::optional<ProcStartTime>& snapshot,
                             const std::optional<ProcStartTime>& current) {
    return snapshot && current && *snapshot == *current;
}

}  // namespace vorlent::KillCore
