#include "vorlent/Shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "vorlent/Text.h"
#include "vorlent/UniqueFd.h"

extern char** environ;

namespace vorlent::Shell {
namespace {

using Clock = std::chrono::steady_clock;

class FileActions {
  public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class SpawnAttr {
  public:
    SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttr() {
        if (ok_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

// Milliseconds left until the deadline, clamped for poll(); 0 once it has passed.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Kills the child's whole process group (it leads its own), so a helper it started does
// not keep running after us, then collects the child.
void killAndReap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Waits for the child to exit until the deadline. True with its status when it exited.
bool waitUntil(pid_t pid, Clock::time_point deadline, int& status) {
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
        const int left = remainingMs(deadline);
        if (left == 0) return false;
        if (pidfd.get() >= 0) {
            pollfd p{pidfd.get(), POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            // No pidfd (old kernel or a sandbox): check again shortly.
            const timespec pause{0, 5'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
}

// Reads the pipe until end of file, the deadline or the cap (which counts as the deadline).
void readUntilEnd(int fd, Clock::time_point deadline, std::size_t cap, std::string& bytes,
                  bool& timedOut) {
    char buffer[65536];
    for (;;) {
        const int left = remainingMs(deadline);
        if (left == 0) {
            timedOut = true;
            return;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, left);
        if (ready < 0) {
            if (errno == EINTR) continue;
            timedOut = true;  // cannot wait on the pipe any more; do not hang either
            return;
        }
        if (ready == 0) continue;  // the loop head notices the deadline
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            const std::size_t room = cap - bytes.size();
            if (static_cast<std::size_t>(n) > room) {
                bytes.append(buffer, room);
                timedOut = true;
                return;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return;
        } else if (errno != EINTR && errno != EAGAIN) {
            return;
        }
    }
}

// Our environment with the overrides in place of any variable of the same name.
std::vector<std::string> childEnvironment(const Environment& overrides) {
    auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view own(*entry);
        bool replaced = false;
        for (const auto& o : overrides.set) replaced = replaced || name(o) == name(own);
        if (!replaced) result.emplace_back(own);
    }
    result.insert(result.end(), overrides.set.begin(), overrides.set.end());
    return result;
}

Result failure(const std::string& executable, std::string why, std::string output = {}) {
    return Result{std::move(output), executable + " " + std::move(why)};
}

Result runUnchecked(const std::string& executable, const std::vector<std::string>& args,
                    const Environment* overrides, std::chrono::milliseconds deadlineAfter,
                    std::size_t cap) {
    const auto deadline = Clock::now() + deadlineAfter;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return failure(executable, std::string("cannot get a pipe: ") + std::strerror(errno));
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);

    FileActions actions;
    SpawnAttr attr;
    if (!actions.ok() || !attr.ok()) return failure(executable, "cannot be prepared to start");
    // dup2 clears close-on-exec on the child's copy; every other descriptor of ours, including
    // the pipe's own ends, is closed before the executable starts.
    if (::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO) != 0 ||
        ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY,
                                           0) != 0 ||
        ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) != 0) {
        return failure(executable, "cannot be prepared to start");
    }

    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                   POSIX_SPAWN_SETPGROUP) != 0 ||
        ::posix_spawnattr_setsigdefault(attr.get(), &all) != 0 ||
        ::posix_spawnattr_setsigmask(attr.get(), &none) != 0 ||
        ::posix_spawnattr_setpgroup(attr.get(), 0) != 0) {
        return failure(executable, "cannot be prepared to start");
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (overrides) {
        environment = childEnvironment(*overrides);
        envp.reserve(environment.size() + 1);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    if (const int error = ::posix_spawn(&pid, executable.c_str(), actions.get(), attr.get(),
                                        argv.data(), overrides ? envp.data() : environ);
        error != 0) {
        return failure(executable, std::string("cannot be started: ") + std::strerror(error));
    }
    writeEnd.reset();

    std::string bytes;
    bool timedOut = false;
    try {
        readUntilEnd(readEnd.get(), deadline, cap, bytes, timedOut);
    } catch (...) {
        // Out of memory for the output: still never leave a child running or unreaped.
        killAndReap(pid);
        return failure(executable, "wrote more than there is memory for");
    }
    readEnd.reset();

    std::string why;
    int status = 0;
    if (!timedOut && waitUntil(pid, deadline, status)) {
        if (WIFSIGNALED(status))
            why = "was ended by signal " + std::to_string(WTERMSIG(status));
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            why = "exited with status " + std::to_string(WEXITSTATUS(status));
    } else {
        killAndReap(pid);
        why = bytes.size() >= cap ? "wrote more than " + std::to_string(cap) + " bytes"
                                  : "did not finish in time";
    }
    // Any user may start a process with arguments that are not UTF-8; one such process must
    // not blank a whole listing, so bad bytes become replacement characters.
    std::string output = Text::decodeUtf8Lenient(bytes);
    if (!why.empty()) return failure(executable, std::move(why), std::move(output));
    return Result{std::move(output), {}};
}

}  // namespace

Result run(const std::string& executable, const std::vector<std::string>& args,
           std::chrono::milliseconds deadline, std::size_t maxOutput) {
    try {
        return runUnchecked(executable, args, nullptr, deadline, maxOutput);
    } catch (...) {
        return Result{{}, executable + " could not be run"};
    }
}

Result run(const std::string& executable, const std::vector<std::string>& args,
           const Environment& environment, std::chrono::milliseconds deadline,
           std::size_t maxOutput) {
    try {
        return runUnchecked(executable, args, &environment, deadline, maxOutput);
    } catch (...) {
        return Result{{}, executable + " could not be run"};
    }
}

}  // namespace vorlent::Shell
