// Signalling on Linux. Every signal goes through a pidfd: a pidfd names one process for its
// whole life, so a signal sent through it can never reach a newcomer that was handed the
// same PID. The start time is read after the pidfd is open; if the pidfd's process is still
// there when a signal is delivered, the reading taken before was that process's own.
#include "vorlent/KillCore.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vorlent/DockerService.h"
#include "vorlent/ScanCore.h"
#include "vorlent/Shell.h"

namespace vorlent::KillCore {
namespace {

using namespace std::chrono_literals;

// Stopping a container waits for its own stop timeout (10 s by default) before the client
// returns; this bounds a client that hangs.
constexpr auto dockerStopDeadline = 30s;

long ticksPerSecond() {
    static const long hz = [] {
        long value = sysconf(_SC_CLK_TCK);
        return value > 0 ? value : 100;
    }();
    return hz;
}

std::optional<std::string> readSmallFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

std::optional<std::string> readStat(Pid pid) {
    return readSmallFile("/proc/" + std::to_string(pid) + "/stat");
}

// Fields after the command name (which may itself hold spaces and parentheses): index 0 is
// the state (field 3 of the line), so field N is index N - 3.
std::vector<std::string_view> fieldsAfterComm(std::string_view line) {
    std::vector<std::string_view> fields;
    auto close = line.rfind(')');
    if (close == std::string_view::npos) return fields;
    std::string_view rest = line.substr(close + 1);
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
        std::size_t start = i;
        while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
        if (i > start) fields.push_back(rest.substr(start, i - start));
    }
    return fields;
}

template <typename T>
std::optional<T> parseNumber(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int pidfdOpen(Pid pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// 0 on success, else the errno.
int pidfdSignal(int pidfd, int sig) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0) return 0;
    return errno;
}

void sleepGracePeriod() {
    std::this_thread::sleep_for(std::chrono::duration<double>(gracePeriod));
}

// The command line of the live process, arguments joined by spaces.
std::string liveCommandLine(Pid pid) {
    auto raw = readSmallFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (!raw) return {};
    std::string text = std::move(*raw);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// A process pinned by its pidfd, with the start time read after pinning.
struct Pinned {
    Pid pid = 0;
    int pidfd = -1;
    std::optional<ProcStartTime> snapshot;
};

// Every process below `root`, from one pass over /proc, each pinned and checked against the
// start time the pass saw (a PID that changed hands in between is left out).
std::vector<Pinned> pinDescendants(Pid root) {
    std::unordered_map<Pid, std::vector<std::pair<Pid, ProcStartTime>>> children;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(dir)) {
            auto pid = parseNumber<Pid>(entry->d_name);
            if (!pid || *pid < 1) continue;
            auto line = readStat(*pid);
            if (!line) continue;
            auto fields = fieldsAfterComm(*line);
            if (fields.size() < 20) continue;
            auto ppid = parseNumber<Pid>(fields[1]);
            auto start = parseStatStartTime(*line, ticksPerSecond());
            if (ppid && start) children[*ppid].push_back({*pid, *start});
        }
        ::closedir(dir);
    }

    std::vector<Pinned> pinned;
    std::deque<Pid> queue{root};
    std::vector<Pid> seen{root};
    while (!queue.empty()) {
        Pid parent = queue.front();
        queue.pop_front();
        auto it = children.find(parent);
        if (it == children.end()) continue;
        for (const auto& [pid, listed] : it->second) {
            if (std::find(seen.begin(), seen.end(), pid) != seen.end()) continue;
            seen.push_back(pid);
            queue.push_back(pid);
            int fd = pidfdOpen(pid);
            if (fd < 0) continue;
            auto now = startTime(pid);
            if (now != listed) {
                ::close(fd);
                continue;
            }
            pinned.push_back({pid, fd, now});
        }
    }
    return pinned;
}

bool isWrapper(const ProcessItem& item, Pid pid) {
    return ScanCore::isWrapperCommand(item.command) ||
           ScanCore::isWrapperCommand(liveCommandLine(pid));
}

// kill(2) for kernels without pidfds: the sequence as it stands, with its small window.
KillOutcome killLegacy(Pid pid, const std::optional<ProcStartTime>& expected) {
    auto snapshot = startTime(pid);
    if (!shouldSendSIGTERM(expected, snapshot)) return KillOutcome::notKilled;
    if (::kill(pid, SIGTERM) != 0 && errno == EPERM) return KillOutcome::notKilled;
    sleepGracePeriod();
    if (shouldEscalateToSIGKILL(snapshot, startTime(pid))) ::kill(pid, SIGKILL);
    return KillOutcome::confirmed;
}

KillOutcome killPinned(const ProcessItem* item, Pid pid,
                       const std::optional<ProcStartTime>& expected) {
    int pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
        int error = errno;
        if (error == ENOSYS) return killLegacy(pid, expected);
        if (error != ESRCH) return KillOutcome::notKilled;  // out of descriptors and the like
        // Gone before it could be pinned: as a failed SIGTERM of a vanished process.
        if (!shouldSendSIGTERM(expected, std::nullopt)) return KillOutcome::notKilled;
        sleepGracePeriod();
        return KillOutcome::confirmed;
    }

    auto snapshot = startTime(pid);
    if (!shouldSendSIGTERM(expected, snapshot)) {
        ::close(pidfd);
        return KillOutcome::notKilled;
    }

    // npm and npx run scripts through `sh -c`, which does not pass SIGTERM on: ending only
    // the wrapper would leave the server it started running. Its descendants are found and
    // pinned before anything is signalled, and share its grace period.
    std::vector<Pinned> descendants;
    if (item && snapshot && isWrapper(*item, pid)) descendants = pinDescendants(pid);
    auto closeAll = [&] {
        ::close(pidfd);
        for (auto& d : descendants) ::close(d.pidfd);
    };

    if (pidfdSignal(pidfd, SIGTERM) == EPERM) {
        closeAll();
        return KillOutcome::notKilled;
    }
    for (auto& d : descendants) pidfdSignal(d.pidfd, SIGTERM);

    sleepGracePeriod();

    if (shouldEscalateToSIGKILL(snapshot, startTime(pid))) pidfdSignal(pidfd, SIGKILL);
    for (auto& d : descendants) {
        if (shouldEscalateToSIGKILL(d.snapshot, startTime(d.pid))) pidfdSignal(d.pidfd, SIGKILL);
    }
    closeAll();
    return KillOutcome::confirmed;
}

}  // namespace

KillOutcome kill(const ProcessItem& item, const ContainerOwners& containerOwners) {
    if (item.kind == ProcessKind::docker) {
        auto owner = containerOwners.find(item.pid);
        if (owner != containerOwners.end()) {
            if (auto client = DockerService::cliPath()) {
                if (Shell::run(*client, {"stop", owner->second}, dockerStopDeadline).ok)
                    return KillOutcome::confirmed;
            }
        }
    }
    return killPinned(&item, item.pid, item.startTime);
}

KillOutcome killPosix(Pid pid, const std::optional<ProcStartTime>& expected) {
    return killPinned(nullptr, pid, expected);
}

std::optional<ProcStartTime> parseStatStartTime(std::string_view statLine, long hz) {
    if (hz <= 0) return std::nullopt;
    auto fields = fieldsAfterComm(statLine);
    if (fields.size() < 20) return std::nullopt;
    auto ticks = parseNumber<std::uint64_t>(fields[19]);
    if (!ticks) return std::nullopt;
    auto perSecond = static_cast<std::uint64_t>(hz);
    ProcStartTime result;
    result.sec = static_cast<std::int64_t>(*ticks / perSecond);
    result.usec = static_cast<std::int64_t>((*ticks % perSecond) * 1000000 / perSecond);
    return result;
}

std::optional<ProcStartTime> startTime(Pid pid) {
    if (pid < 1) return std::nullopt;
    auto line = readStat(pid);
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
