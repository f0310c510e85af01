/*
 * Starts helper processes for tests, learns their pids from what the helper prints, and kills them
 * again when the owning object goes away. The start step builds the command line, spawns it with
 * its output on a pipe and reads that pipe to its end before an object is returned. The object
 * then owns those pids, and moving it hands them over, so one object at a time kills them. The
 * remaining functions read /proc afresh on each call to tell whether processes live, how old they
 * are and who descends from whom, and one walks a folder path to list what lies beside it.
 */
#include "StrayProcess.h"

#include <filesystem>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vorlent::testing {

std::string StrayProcess::helperPath() {
    return VORLENT_STRAY_HELPER;
}

// With user 1000, port 8080 and no other options, the command is setpriv with --reuid=1000
// --regid=1000 --clear-groups --, then the helper with --listen 8080 --, then the stray's own
// argv. The first "--" ends setpriv's options, the second the helper's.
StrayProcess StrayProcess::start(const StrayOptions& o) {
    std::vector<std::string> args;
    if (o.user) {
        const std::string id = std::to_string(*o.user);
        args = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    }
    args.push_back(helperPath());
    if (!o.cwd.empty()) args.insert(args.end(), {"--cwd", o.cwd});
    if (o.parent == StrayOptions::Parent::init) args.push_back("--orphan");
    if (o.parent == StrayOptions::Parent::subreaper) args.push_back("--subreaper");
    if (o.listenPort) args.insert(args.end(), {"--listen", std::to_string(*o.listenPort)});
    if (o.ignoreTerm) args.push_back("--ignore-term");
    if (!o.childArgv.empty()) {
        args.push_back("--child");
        args.insert(args.end(), o.childArgv.begin(), o.childArgv.end());
    }
    args.push_back("--");
    args.insert(args.end(), o.argv.begin(), o.argv.end());

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so stdout survives the exec while both original pipe
    // ends close by themselves.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t launcher = -1;
    int rc = posix_spawn(&launcher, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The read loop below ends only when every write end is closed; keeping ours open would make
    // it wait forever.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " + args[0]);
    }
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);

    StrayProcess p;
    std::istringstream lines(text);
    std::string line;
    // A line "port=8080" splits at the "=" into key "port" and value 8080. Lines without "=" and
    // unknown keys set nothing.
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        int value = std::stoi(line.substr(eq + 1));
        auto key = line.substr(0, eq);
        if (key == "pid") p.pid_ = value;
        if (key == "child") p.child_ = value;
        if (key == "subreaper") p.subreaper_ = value;
        if (key == "port") p.port_ = value;
    }
    if (o.parent == StrayOptions::Parent::launcher) {
        p.ownChild_ = true;  // the launcher exec'd into the stray: it is our child
    } else {
        // Here the launcher is a separate process from the stray, so it is reaped now and leaves
        // no zombie behind.
        waitpid(launcher, nullptr, 0);
    }
    if (p.pid_ <= 0) throw std::runtime_error("stray helper reported no pid: " + text);
    return p;
}

StrayProcess::StrayProcess(StrayProcess&& o) noexcept {
    *this = std::move(o);
}

StrayProcess& StrayProcess::operator=(StrayProcess&& o) noexcept {
    if (this != &o) {
        release();
        pid_ = o.pid_;
        child_ = o.child_;
        subreaper_ = o.subreaper_;
        port_ = o.port_;
        ownChild_ = o.ownChild_;
        // The source must forget its pids, or its destructor would kill the processes this object
        // has just taken over.
        o.pid_ = -1;
        o.child_.reset();
        o.subreaper_.reset();
    }
    return *this;
}

StrayProcess::~StrayProcess() {
    release();
}

// SIGKILL cannot be ignored, so this also ends a stray started with ignoreTerm. Only our own child
// can be waited for. Clearing the pids makes a second call do nothing.
void StrayProcess::release() {
    if (child_) ::kill(*child_, SIGKILL);
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (subreaper_) ::kill(*subreaper_, SIGKILL);
    if (pid_ > 0 && ownChild_) waitpid(pid_, nullptr, 0);
    pid_ = -1;
    child_.reset();
    subreaper_.reset();
}

std::string readProcFile(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// One pass over /proc maps each parent to its children, then a walk from root collects them, root
// itself excluded. If 10 has children 11 and 12, and 12 has 13, the result for 10 is 11, 12, 13.
// Zombies are left out.
std::vector<pid_t> descendantsOf(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    std::error_code error;  // an unreadable /proc lists nothing rather than throwing
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc{} || end != name.data() + name.size()) continue;
        const std::string text = readProcFile(entry.path() / "stat");
        // The command name may itself hold spaces and parentheses, so the last ")" marks its end:
        // "42 (a) b) S 7" gives state S and parent 7. A process that has just gone yields empty
        // text and is skipped.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (state != "Z") children.emplace(ppid, pid);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> queue{root};
    while (!queue.empty()) {
        const pid_t parent = queue.back();
        queue.pop_back();
        auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            out.push_back(it->second);
            queue.push_back(it->second);
        }
    }
    return out;
}

// A zombie still has a stat file but counts as dead, so an exited process need not be reaped
// first.
bool StrayProcess::isAlive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!std::getline(stat, content)) return false;
    auto close = content.rfind(')');
    if (close == std::string::npos || close + 2 >= content.size()) return false;
    char state = content[close + 2];
    return state != 'Z' && state != 'X';
}

bool StrayProcess::waitForExit(pid_t pid, double timeoutSeconds) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!isAlive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look catches an exit during the final sleep, and gives a zero timeout one check.
    return !isAlive(pid);
}

namespace {

// Seconds since boot, as /proc/uptime gives it; nullopt when it cannot be read.
std::optional<double> uptime() {
    std::istringstream in(readProcFile("/proc/uptime"));
    double seconds = 0;
    if (!(in >> seconds)) return std::nullopt;
    return seconds;
}

// A process's start, in seconds since boot (field 22 of its stat, in clock ticks); nullopt
// when it is gone.
std::optional<double> startedAt(pid_t pid) {
    const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // After the command come state (field 3) ... starttime (field 22): 20 fields in.
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    unsigned long long ticks = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    // At 100 ticks per second, 250 ticks become 2.5 seconds.
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

bool StrayProcess::waitUntilOld(const std::vector<pid_t>& pids, double seconds,
                                double timeoutSeconds) {
    // A little past the second, so that a listing that rounds its tick-precise start time
    // down to whole seconds also counts the full second.
    constexpr double margin = 0.05;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        // Starting at the goal means that processes already gone, or an empty list, do not hold up
        // success. For a goal of 1 second, ages 3.0 and 0.4 bring this from 1.05 to 0.4, so the
        // loop waits on.
        double youngest = seconds + margin;
        const auto now = uptime();
        if (!now) return false;
        for (pid_t pid : pids) {
            if (!isAlive(pid)) continue;
            if (auto started = startedAt(pid)) youngest = std::min(youngest, *now - *started);
        }
        if (youngest >= seconds + margin) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<pid_t> StrayProcess::pids() const {
    std::vector<pid_t> out;
    if (pid_ > 0) out.push_back(pid_);
    if (child_) out.push_back(*child_);
    if (subreaper_) out.push_back(*subreaper_);
    return out;
}

// For /home/u/work this lists what is in / except /home, in /home except /home/u, and in /home/u
// except work. Plain files are listed too, and keep "/" gives an empty list.
std::vector<std::string> foldersOutside(const std::string& keep) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    fs::path target = fs::weakly_canonical(keep, ec);
    if (ec) target = fs::path(keep).lexically_normal();
    fs::path level = "/";
    for (const auto& part : target.relative_path()) {
        const fs::path next = level / part;
        // A level that cannot be opened adds nothing, and the walk goes on below it.
        for (const auto& entry : fs::directory_iterator(level, ec)) {
            if (entry.path() != next) out.push_back(entry.path().string());
        }
        level = next;
    }
    return out;
}

}  // namespace vorlent::testing
