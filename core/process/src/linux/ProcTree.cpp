#include "vorlent/ProcTree.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "vorlent/Parsing.h"
#include "vorlent/ProcFiles.h"
#include "vorlent/ProcReader.h"
#include "vorlent/ScanRules.h"

namespace vorlent::ProcTree {
namespace {

// Deeper than any real chain of parents; a longer one is a listing that changed under the walk.
constexpr std::size_t maxDepth = 4096;

struct Parent {
    Pid ppid = 0;
    bool serviceManager = false;  // it runs the user's service manager
};

// A process's parent, and whether it is the user's service manager, as the listing would show
// its command line; absent when it is gone or cannot be read.
std::optional<Parent> readParent(int proc, Pid pid) {
    char name[48];
    std::snprintf(name, sizeof name, "%d/stat", static_cast<int>(pid));
    char buf[2048];
    const ssize_t n = ProcFiles::readSmall(proc, name, buf, sizeof buf);
    ProcFiles::Stat st;
    if (n <= 0 || !ProcFiles::parseStat(std::string_view(buf, static_cast<std::size_t>(n)), st))
        return std::nullopt;
    std::snprintf(name, sizeof name, "%d/cmdline", static_cast<int>(pid));
    std::string cmdline;
    if (!ProcFiles::readAll(proc, name, cmdline)) return std::nullopt;
    const std::string command = ProcReader::argsText(cmdline, st.comm, st.state == 'Z');
    return Parent{st.ppid, ScanRules::isServiceManagerCommand(command)};
}

// The chain from pid up to the root, pid first; absent when a link cannot be read or the chain
// does not end.
std::optional<std::vector<std::pair<Pid, Parent>>> chainOf(int proc, Pid pid) {
    std::vector<std::pair<Pid, Parent>> chain;
    while (pid > 0) {
        if (chain.size() >= maxDepth) return std::nullopt;
        if (std::any_of(chain.begin(), chain.end(), [&](const auto& l) { return l.first == pid; }))
            return std::nullopt;
        auto parent = readParent(proc, pid);
        if (!parent) return std::nullopt;
        chain.emplace_back(pid, *parent);
        pid = parent->ppid;
    }
    return chain;
}

// The children of every thread of pid, appended to out. False when a children file that
// should be there cannot be read; a process or thread that has gone meanwhile has none.
bool appendChildren(int proc, Pid pid, std::vector<Pid>& out) {
    char name[48];
    std::snprintf(name, sizeof name, "%d/task", static_cast<int>(pid));
    UniqueFd tasks = ProcFiles::openAt(proc, name, O_RDONLY | O_DIRECTORY);
    if (!tasks) return errno == ENOENT || errno == ESRCH;
    bool ok = true;
    std::string text;
    ProcFiles::forEachEntry(tasks.get(), [&](const char* tid) {
        std::string file = tid;
        file += "/children";
        // Read to its end: a children file is made a record at a time, so a missing child
        // would give a tree that the whole table does not show.
        if (!ProcFiles::readAll(tasks.get(), file.c_str(), text, true)) {
            // The thread ended since the folder was listed; anything else is a reading we lack.
            const bool gone = (errno == ENOENT || errno == ESRCH) &&
                              ::faccessat(tasks.get(), tid, F_OK, AT_SYMLINK_NOFOLLOW) != 0;
            if (!gone) ok = false;
            return ok;
        }
        std::string_view rest = text;
        while (!rest.empty()) {
            const auto end = rest.find(' ');
            const std::string_view word = rest.substr(0, end);
            if (auto child = Parsing::signedDecimal<Pid>(word); child && *child > 0)
                out.push_back(*child);
            else if (!word.empty() && word != "\n")
                ok = false;
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        return ok;
    });
    return ok;
}

// The roots and everything below them, each children file read once.
std::optional<std::vector<Pid>> treeBelow(int proc, const std::vector<Pid>& roots) {
    std::vector<Pid> order;
    std::unordered_set<Pid> seen;
    for (Pid root : roots)
        if (root > 0 && seen.insert(root).second) order.push_back(root);
    std::vector<Pid> children;
    for (std::size_t next = 0; next < order.size(); ++next) {
        children.clear();
        if (!appendChildren(proc, order[next], children)) return std::nullopt;
        for (Pid child : children)
            if (seen.insert(child).second) order.push_back(child);
    }
    return order;
}

bool hasChildrenFiles(int proc) {
    return ::faccessat(proc, "thread-self/children", R_OK, 0) == 0;
}

}  // namespace

std::optional<Region> around(const std::vector<Pid>& targets) {
    UniqueFd proc = ProcFiles::openProc();
    if (!proc) return std::nullopt;
    // Without children files (a kernel built without them) only the whole table shows a tree.
    if (!hasChildrenFiles(proc.get())) return std::nullopt;

    // The tops, and what lies above them.
    std::unordered_set<Pid> tops, chains;
    for (Pid target : targets) {
        if (target <= 0) return std::nullopt;
        auto chain = chainOf(proc.get(), target);
        if (!chain) return std::nullopt;
        // The top: the first process up the chain whose parent adopts what a launcher leaves
        // behind (init, the service manager), or the root itself.
        std::size_t top = 0;
        while (top + 1 < chain->size()) {
            if ((*chain)[top].second.ppid == 1 || (*chain)[top + 1].second.serviceManager) break;
            ++top;
        }
        tops.insert((*chain)[top].first);
        for (std::size_t i = top + 1; i < chain->size(); ++i) chains.insert((*chain)[i].first);
    }
    auto tree = treeBelow(proc.get(), std::vector<Pid>(tops.begin(), tops.end()));
    if (!tree) return std::nullopt;
    const std::unordered_set<Pid> below(tree->begin(), tree->end());
    Region region;
    // A process above one top may lie below another: then all its children were read.
    for (Pid pid : chains)
        if (!below.contains(pid)) region.above.insert(pid);
    region.pids.assign(below.begin(), below.end());
    region.pids.insert(region.pids.end(), region.above.begin(), region.above.end());
    std::sort(region.pids.begin(), region.pids.end());
    return region;
}

std::optional<std::vector<Pid>> below(const std::vector<Pid>& roots) {
    UniqueFd proc = ProcFiles::openProc();
    if (!proc || !hasChildrenFiles(proc.get())) return std::nullopt;
    return treeBelow(proc.get(), roots);
}

std::vector<Pid> selfAndAncestors() {
    std::vector<Pid> chain;
    UniqueFd proc = ProcFiles::openProc();
    if (!proc) return chain;
    Pid pid = ::getpid();
    while (pid > 0 && chain.size() < maxDepth &&
           std::find(chain.begin(), chain.end(), pid) == chain.end()) {
        chain.push_back(pid);
        auto parent = readParent(proc.get(), pid);
        if (!parent) break;
        pid = parent->ppid;
    }
    return chain;
}

}  // namespace vorlent::ProcTree
