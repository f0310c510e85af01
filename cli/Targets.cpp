#include "Targets.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "vorlent/ProcReader.h"
#include "vorlent/Text.h"

namespace vorlent::cli {
namespace {

// At most this much of a /proc file is read: a command line is shown cut anyway.
constexpr std::size_t readLimit = 64 * 1024;
// Enough of a command line to recognise it by.
constexpr int shownCommand = 60;

std::optional<std::string> readProc(Pid pid, const char* file) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer;
    while (text.size() < readLimit) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The process's command line as ps shows it, cut and safe to print; its name in brackets
// when it has none (a kernel thread, a zombie).
std::string commandOf(Pid pid) {
    std::string command = readProc(pid, "cmdline").value_or("");
    std::replace(command.begin(), command.end(), '\0', ' ');
    command = std::string(Text::trimHorizontal(command));
    if (command.empty()) {
        std::string comm = readProc(pid, "comm").value_or("");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        command = "[" + comm + "]";
    }
    return CLICommand::truncate(Text::terminalSafe(command), shownCommand);
}

std::string userName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> buffer;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return Text::terminalSafe(found->pw_name);
    return "uid " + std::to_string(uid);
}

// Why a process that is no candidate is not one, as the user would check it.
std::string whyNotACandidate(const ScanResult& scan, Pid pid) {
    const auto identity = ProcReader::identity(pid);
    if (!identity) return "no such process";
    // Only the caller's own processes are candidates, root's included; an owner that cannot
    // be read is no proof of ours.
    if (!identity->realUid) return "its owner cannot be read";
    if (*identity->realUid != ::getuid())
        return "belongs to another user (" + userName(*identity->realUid) + ")";
    for (const auto& item : scan.items) {
        if (std::find(item.memberPIDs.begin(), item.memberPIDs.end(), pid) != item.memberPIDs.end())
            return "not a stray candidate (" + commandOf(pid) + "): it is part of PID " +
                   std::to_string(item.pid) + "'s row, which kill " + std::to_string(item.pid) +
                   " ends";
    }
    return "not a stray candidate (" + commandOf(pid) + ")";
}

bool listensOn(const ProcessItem& item, int port, const ScanResult& scan,
               const ListeningMap& machine) {
    auto holds = [&](const ListeningMap& map, Pid pid) {
        auto it = map.find(pid);
        return it != map.end() && it->second.contains(port);
    };
    if (item.listeningPorts.contains(port) || holds(scan.listeningPorts, item.pid) ||
        holds(machine, item.pid))
        return true;
    return std::any_of(item.memberPIDs.begin(), item.memberPIDs.end(),
                       [&](Pid member) { return holds(machine, member); });
}

}  // namespace

ResolvedTargets resolveTargets(const ScanResult& scan,
                               const std::vector<CLICommand::Target>& targets) {
    ResolvedTargets resolved;
    std::set<Pid> chosen;
    auto choose = [&](const ProcessItem& item) {
        if (chosen.insert(item.pid).second) resolved.items.push_back(item);
    };
    // Read once, and only when a port is asked for.
    std::optional<ReadResult<ListeningMap>> machine;
    for (const auto& target : targets) {
        if (target.port == 0) {
            auto it = std::find_if(scan.items.begin(), scan.items.end(),
                                   [&](const ProcessItem& item) { return item.pid == target.pid; });
            if (it != scan.items.end())
                choose(*it);
            else
                resolved.refusals.push_back("PID " + std::to_string(target.pid) + ": " +
                                            whyNotACandidate(scan, target.pid));
            continue;
        }
        if (!machine) machine = ProcReader::listeners();
        const std::string name = ":" + std::to_string(target.port);
        bool found = false;
        for (const auto& item : scan.items) {
            if (!listensOn(item, target.port, scan, machine->value)) continue;
            choose(item);
            found = true;
        }
        if (found) continue;
        // A table that could not be read is no proof that nothing listens on the port.
        if (machine->failed()) {
            resolved.refusals.push_back(name + ": the listening sockets could not be read (" +
                                        machine->error + ")");
            continue;
        }
        // Nobody's candidate: say who holds the port, when we can see it.
        std::optional<Pid> holder;
        for (const auto& [pid, ports] : machine->value)
            if (ports.contains(target.port)) {
                holder = pid;
                break;
            }
        if (holder)
            resolved.refusals.push_back(name + ": held by PID " + std::to_string(*holder) + ", " +
                                        whyNotACandidate(scan, *holder));
        else
            resolved.refusals.push_back(
                name + (::geteuid() == 0 ? ": nothing listens on this TCP port"
                                         : ": nothing of yours listens on this TCP port"));
    }
    return resolved;
}

}  // namespace vorlent::cli
