// Soak: the engine's real scan cycle run back to back (10,000 times by default, or
// VORLENT_SOAK_SCANS) over about 300 stand-in processes, one of which is replaced every 50 ms.
// It prints resident memory, open descriptors and threads at the start, every 1,000 scans and
// at the end, and fails (exit 1) when a scan never finishes (the engine stays "scanning") or
// when the memory the process holds on to after the last scan exceeds that after 1,000 scans
// by more than 5 %.
//
// What "holds on to" means: glibc keeps freed memory in its arenas (one per thread that
// allocates; the scan and kill workers are such threads) and gives it back to the kernel only
// now and then, so raw RSS wanders upwards with no live allocation behind it. Each sample
// reads RSS as found, asks malloc to give back what is free (malloc_trim) and reads it again
// ("trimmed"); the check is on that figure. A leak, or fragmentation that pins pages, still
// shows there. Also printed, after the trim: the part that is pages of mapped files
// (libraries, ICU's data: first touched when a new kind of process needs them) and the
// anonymous part (heap, stacks); and from malloc, the bytes handed out and not had back
// ("heap") and those it held from the system before the trim ("arenas").
//
//   cmake --build build --target bench-soak
//
// As root it runs in a PID namespace of its own (it re-executes itself under unshare), so the
// engine sees its stand-ins and nothing else: other programs starting and ending thousands of
// processes on the same machine would change what each scan holds and make the first and
// last samples incomparable. The "procs" column is how many processes the last scan saw.
// VORLENT_SOAK_PIDNS=1 in the environment skips that and soaks on the host as it is.
//
// The stand-ins die with the soak: they are killed at exit and on SIGINT/SIGTERM, and the
// kernel kills them if the soak dies any other way.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorlent/engine/ScanEngine.h"
#include "vorlent/engine/testing/Fakes.h"

#include "Standin.h"

namespace {

using namespace vorlent;
using namespace std::chrono_literals;

constexpr std::size_t fleetSize = 300;
constexpr auto churnPeriod = 50ms;
constexpr auto scanDeadline = 60s;

// A plain array, so that the signal handler can walk it without locks.
std::atomic<pid_t> standins[fleetSize];

void killStandins() {
    for (auto& slot : standins) {
        pid_t pid = slot.exchange(0);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

// Exits rather than re-raising: as PID 1 of its own namespace the soak would ignore its own
// signal.
void onSignal(int sig) {
    killStandins();
    ::_exit(128 + sig);
}

pid_t spawnStandin(const std::filesystem::path& root, std::size_t serial) {
    std::vector<std::string> args = bench::devProcessArgv(root.string(), serial);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string cwd = (root / ("work" + std::to_string(serial % 8))).string();
    const pid_t self = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) bench::becomeStandin(self, argv.data(), {.cwd = cwd.c_str()});
    return pid;
}

// A fixed set of workers: the engine's scans run here as they do on the app's pools.
class FixedPool final : public WorkPool {
  public:
    explicit FixedPool(int threads) {
        for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }
    ~FixedPool() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }
    void submit(std::function<void()> job) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

class SilentNotifier final : public NotificationService {
  public:
    void requestAuthorization(std::function<void(bool)> completion) override { completion(false); }
    void authorizationStatus(std::function<void(AuthorizationStatus)> completion) override {
        completion(AuthorizationStatus::denied);
    }
    void post(const Notification&) override {}
};

struct Sample {
    long scans = 0;
    long rssKiB = -1;      // as found
    long trimmedKiB = -1;  // after free memory went back to the kernel
    long fileKiB = -1;     // of that, pages of mapped files
    long anonKiB = -1;     // and anonymous memory
    long arenaKiB = -1;    // what malloc holds from the system, before the trim
    long fds = -1;
    long threads = -1;
    long heapKiB = -1;  // allocated and not freed: what a leak would grow
    std::size_t items = 0;
    std::size_t procs = 0;
    double seconds = 0;
};

long statusValue(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(status, line))
        if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
    return -1;
}

long openDescriptors() {
    long n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n - 1;  // the iterator's own descriptor
}

constexpr const char* isolationVariable = "VORLENT_SOAK_PIDNS";

// Re-executes the soak as PID 1 of a new PID namespace when it can (root, unshare there);
// returns only when it did not.
void enterOwnPidNamespace(char** argv) {
    if (std::getenv(isolationVariable) || ::geteuid() != 0 ||
        ::access("/usr/bin/unshare", X_OK) != 0)
        return;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = 0;
    ::setenv(isolationVariable, "1", 1);
    std::vector<char*> args = {const_cast<char*>("unshare"),      const_cast<char*>("--pid"),
                               const_cast<char*>("--fork"),       const_cast<char*>("--mount-proc"),
                               const_cast<char*>("--kill-child"), self};
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    ::execv("/usr/bin/unshare", args.data());
    ::unsetenv(isolationVariable);  // exec failed: soak on the host
}

long scansWanted() {
    const char* text = std::getenv("VORLENT_SOAK_SCANS");
    long n = text ? std::strtol(text, nullptr, 10) : 10000;
    return n > 0 ? n : 10000;
}

}  // namespace

int main(int, char** argv) {
    enterOwnPidNamespace(argv);
    if (::getpid() == 1)
        std::printf("in a PID namespace of its own: the stand-ins are all there is to scan\n");
    else
        std::printf("on the host: other processes come and go in every scan\n");
    ::signal(SIGINT, onSignal);
    ::signal(SIGTERM, onSignal);
    ::signal(SIGHUP, onSignal);

    std::string pattern = (std::filesystem::temp_directory_path() / "vorlent-soak-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path root = pattern;
    for (int k = 0; k < 8; ++k)
        std::filesystem::create_directories(root / ("work" + std::to_string(k)));
    std::filesystem::create_directories(root / "data" / "Vorlent");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);

    std::size_t serial = 0;
    for (auto& slot : standins) slot.store(spawnStandin(root, serial++));

    // One stand-in replaced every 50 ms, oldest first, for as long as the soak runs.
    std::atomic<bool> stop{false};
    std::atomic<long> replaced{0};
    std::thread churn([&] {
        std::size_t next = 0;
        while (!stop.load()) {
            std::this_thread::sleep_for(churnPeriod);
            auto& slot = standins[next];
            next = (next + 1) % fleetSize;
            pid_t old = slot.exchange(0);
            if (old > 0) {
                ::kill(old, SIGKILL);
                ::waitpid(old, nullptr, 0);
            }
            slot.store(spawnStandin(root, serial++));
            ++replaced;
        }
    });

    auto preferences = std::make_shared<testing::MemoryPreferencesStore>();
    // Stand-ins count as strays once they have run a second, so most scans list most of them.
    preferences->values[PreferenceKeys::elapsedThreshold] = 1.0;
    auto main = std::make_shared<testing::BlockingMainLoop>();
    auto scans = std::make_shared<FixedPool>(2);
    auto kills = std::make_shared<FixedPool>(2);
    Environment env;
    env.preferences = preferences;
    env.main = main;
    env.userInitiatedPool = scans;
    env.defaultPool = kills;
    env.notifications = std::make_shared<SilentNotifier>();
    env.home = root.string();
    env.cleanLogFile = root / "data" / "Vorlent" / "clean-log.json";
    std::this_thread::sleep_for(1200ms);

    const long wanted = scansWanted();
    std::vector<Sample> samples;
    bool stuck = false;
    const auto started = std::chrono::steady_clock::now();
    {
        auto engine = ScanEngine::create(std::move(env));
        auto sample = [&](long done) {
            Sample s;
            s.scans = done;
            s.rssKiB = statusValue("VmRSS:");
            const struct mallinfo2 before = ::mallinfo2();
            s.heapKiB = static_cast<long>(before.uordblks / 1024);
            s.arenaKiB = static_cast<long>((before.arena + before.hblkhd) / 1024);
            ::malloc_trim(0);
            s.trimmedKiB = statusValue("VmRSS:");
            s.anonKiB = statusValue("RssAnon:");
            s.fileKiB = statusValue("RssFile:");
            s.fds = openDescriptors();
            s.threads = statusValue("Threads:");
            s.items = engine->scanCycle().items().size();
            s.procs = engine->scanCycle().processTable().size();
            s.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            samples.push_back(s);
            std::printf("%7ld %7ld %7ld %6ld %6ld %6ld %6ld %4ld %7ld %5zu %5zu %7.1f\n", s.scans,
                        s.rssKiB, s.trimmedKiB, s.fileKiB, s.anonKiB, s.heapKiB, s.arenaKiB, s.fds,
                        s.threads, s.items, s.procs, s.seconds);
            std::fflush(stdout);
        };
        std::printf("%7s %7s %7s %6s %6s %6s %6s %4s %7s %5s %5s %7s\n", "scans", "RSS KiB",
                    "trimmed", "file", "anon", "heap", "arenas", "fds", "threads", "items", "procs",
                    "seconds");
        sample(0);
        for (long done = 1; done <= wanted; ++done) {
            engine->scanCycle().scan();
            if (!main->runUntil([&] { return !engine->scanCycle().isScanning(); }, scanDeadline)) {
                std::printf("scan %ld did not finish within %lld s: the engine stays scanning\n",
                            done, static_cast<long long>(scanDeadline.count()));
                stuck = true;
                break;
            }
            if (done % 1000 == 0 && done != wanted) sample(done);
        }
        if (!stuck) sample(wanted);
    }
    stop = true;
    churn.join();
    killStandins();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);

    std::printf("stand-ins replaced: %ld\n", replaced.load());
    if (stuck) return 1;
    const Sample* at1000 = nullptr;
    for (const auto& s : samples)
        if (s.scans == 1000) at1000 = &s;
    if (at1000 && wanted > 1000) {
        auto ratio = [&](long Sample::*field) {
            return static_cast<double>(samples.back().*field) / static_cast<double>(at1000->*field);
        };
        const double growth = ratio(&Sample::trimmedKiB);
        std::printf("raw RSS after %ld scans / after 1000: %.3f (not checked)\n", wanted,
                    ratio(&Sample::rssKiB));
        std::printf("trimmed RSS after %ld scans / after 1000: %.3f (limit 1.050)\n", wanted,
                    growth);
        if (growth > 1.05) {
            std::printf("FAIL: resident memory keeps growing\n");
            return 1;
        }
    }
    std::printf("PASS\n");
    return 0;
}
