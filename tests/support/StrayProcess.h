#pragma once
// Test-side handle on stand-in stray processes started through vorlent-stray-helper.
// The destructor SIGKILLs (and, where it is our child, reaps) everything it started.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vorlent::testing {

struct StrayOptions {
    std::vector<std::string> argv;  // exactly the argv the stray carries
    std::string cwd;                // empty: inherit
    enum class Parent { launcher, init, subreaper } parent = Parent::init;
    std::optional<int> listenPort;  // 0: any free port
    bool ignoreTerm = false;
    std::vector<std::string> childArgv;  // one child process with this argv
    // Run as this user and group (real and effective) through setpriv; needs root. The cwd
    // must be one that user may enter.
    std::optional<uid_t> user;
};

// Protected-project entries that cover every folder on the machine except `keep` and what lies
// below it: at each level from "/" down to keep, every sibling of the path's next folder. A
// real clean that runs with them can only end processes working inside keep.
std::vector<std::string> foldersOutside(const std::string& keep);

// A /proc file of a process that may exit while it is read: what was read, or "" when it could
// not be opened. (An istreambuf_iterator over an ifstream throws when read() fails with ESRCH.)
std::string readProcFile(const std::string& path);

// Every live (not zombie) process below root now, from one pass over /proc, parents first.
std::vector<pid_t> descendantsOf(pid_t root);

class StrayProcess {
  public:
    static StrayProcess start(const StrayOptions& options);
    StrayProcess(StrayProcess&&) noexcept;
    StrayProcess& operator=(StrayProcess&&) noexcept;
    StrayProcess(const StrayProcess&) = delete;
    ~StrayProcess();

    pid_t pid() const { return pid_; }
    std::optional<pid_t> child() const { return child_; }
    std::optional<pid_t> subreaper() const { return subreaper_; }
    std::optional<int> port() const { return port_; }

    // True while /proc/PID exists and is not a zombie.
    static bool isAlive(pid_t pid);
    // Polls isAlive until it turns false or the timeout (seconds) passes.
    static bool waitForExit(pid_t pid, double timeoutSeconds);
    // Polls until every listed process that is still alive has run at least `seconds` by its
    // own start time in /proc (what a listing counts its age from), or the timeout passes;
    // false on timeout. Strays started a while ago pass at once, where a fixed sleep would
    // wait the whole time again.
    static bool waitUntilOld(const std::vector<pid_t>& pids, double seconds = 1,
                             double timeoutSeconds = 20);
    // Every process this handle started (the stray, its child, its subreaper).
    std::vector<pid_t> pids() const;
    // Path of the helper binary (VORLENT_STRAY_HELPER).
    static std::string helperPath();

  private:
    StrayProcess() = default;
    void release();
    pid_t pid_ = -1;
    std::optional<pid_t> child_;
    std::optional<pid_t> subreaper_;
    std::optional<int> port_;
    bool ownChild_ = false;
};

}  // namespace vorlent::testing
