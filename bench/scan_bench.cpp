// The cost of one scan with the built-in /proc reader, with the external tools (ps, lsof), and
// the floor below both: one pass that only reads stat and cmdline of every process.
//
// It starts N stand-in processes (N = 1000, 3000, 10000 by default, or VORLENT_BENCH_SIZES="a,b")
// (three quarters, or half with VORLENT_BENCH_CANDIDATES=half) that look like dev servers and
// test runners, a tenth of them listening on a port that a temporary ports.json registers, half
// of them working inside Git trees, and times one scan over them: ScanRun::run over the
// system's steps, as `vorlent list` runs it, then the process table the app reads after a scan;
// with a reader kept from scan to scan and with a fresh one, and the whole `vorlent list`. All
// stand-ins die with the benchmark: they are killed at exit and on SIGINT/SIGTERM, and the kernel
// kills them if the benchmark dies any other way.
//
//   cmake --build build --target bench-scan
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorlent/AncestryResolver.h"
#include "vorlent/Kill.h"
#include "vorlent/PortRegistry.h"
#include "vorlent/ProcReader.h"
#include "vorlent/ProcessSource.h"
#include "vorlent/ScanRun.h"

#include "Standin.h"

extern char** environ;

namespace {

using namespace vorlent;
using Clock = std::chrono::steady_clock;

// ---------- the stand-ins ----------

// Kept in a plain array so that the signal handler can walk it.
constexpr std::size_t maxStandins = 16384;
pid_t standins[maxStandins];
std::atomic<std::size_t> standinCount{0};

void killStandins() {
    std::size_t n = standinCount.exchange(0);
    for (std::size_t i = 0; i < n; ++i) ::kill(standins[i], SIGKILL);
    for (std::size_t i = 0; i < n; ++i) ::waitpid(standins[i], nullptr, 0);
}

void onSignal(int sig) {
    killStandins();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

class Fleet {
  public:
    Fleet() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vorlent-bench-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        for (int k = 0; k < 16; ++k) {
            std::filesystem::create_directories(root_ / ("repo" + std::to_string(k)) / ".git");
            std::filesystem::create_directories(root_ / ("repo" + std::to_string(k)) / "packages" /
                                                "app");
        }
        for (int k = 0; k < 8; ++k)
            std::filesystem::create_directories(root_ / ("plain" + std::to_string(k)));
        std::filesystem::create_directories(root_ / "data" / "Vorlent");
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    }
    ~Fleet() {
        killStandins();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    void grow(std::size_t n) {
        n = std::min(n, maxStandins);
        const pid_t self = ::getpid();
        bool newPorts = false;
        while (standinCount.load() < n) {
            std::size_t i = standinCount.load();
            std::vector<std::string> args = argvFor(i);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::string cwd =
                (i % 2 == 0)
                    ? (root_ / ("repo" + std::to_string(i % 16)) / "packages" / "app").string()
                    : (root_ / ("plain" + std::to_string(i % 8))).string();
            int listener = -1;
            if (i % 10 == 0) {
                listener = listenAnyPort();
                newPorts = true;
            }
            int ready[2];
            if (::pipe2(ready, O_CLOEXEC) != 0) {
                std::perror("pipe2");
                std::exit(1);
            }
            pid_t pid = ::fork();
            if (pid == 0)
                bench::becomeStandin(self, argv.data(), {.cwd = cwd.c_str(), .keepFd = listener});
            ::close(ready[1]);
            if (pid < 0) {
                std::perror("fork");
                std::exit(1);
            }
            standins[i] = pid;
            standinCount.store(i + 1);
            char c;
            while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::close(ready[0]);
            if (listener >= 0) ::close(listener);
        }
        if (newPorts) writePortsFile();
    }

    std::string home() const { return root_.string(); }

    // A socket listening on a registered port that no process holds: it only travels in a
    // message still queued on a local socket pair, the way a socket handed between processes
    // does, so no fd folder leads to it; to the scan it stands for a listener it cannot see
    // (another user's, another PID namespace's, one that started a moment ago).
    void hideListener() {
        if (hidden_[0] >= 0) return;
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, hidden_) != 0) {
            std::perror("socketpair");
            std::exit(1);
        }
        int fd = listenAnyPort();
        char byte = 0;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        if (::sendmsg(hidden_[0], &msg, 0) != 1) {
            std::perror("sendmsg");
            std::exit(1);
        }
        ::close(fd);
        writePortsFile();
    }
    // Closing the pair drops the queued message, and with it the last reference to the socket.
    void unhideListener() {
        if (hidden_[0] < 0) return;
        ::close(hidden_[0]);
        ::close(hidden_[1]);
        hidden_[0] = hidden_[1] = -1;
        ports_.pop_back();
        writePortsFile();
    }

    // The share of the stand-ins that look like development processes, in quarters; the rest
    // are idle workers that no rule matches.
    static unsigned candidateQuarters() {
        const char* text = std::getenv("VORLENT_BENCH_CANDIDATES");
        if (text && std::strcmp(text, "half") == 0) return 2;
        if (text && std::strcmp(text, "three-quarters") == 0) return 3;
        return 3;
    }

  private:
    std::vector<std::string> argvFor(std::size_t i) const {
        if (i % 4 >= candidateQuarters()) return {"bench-idle", "--worker", std::to_string(i)};
        return bench::devProcessArgv(root_.string(), i / 4 * 3 + i % 4);
    }

    int listenAnyPort() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(fd, 1) != 0) {
            std::perror("listen");
            std::exit(1);
        }
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ports_.push_back(ntohs(addr.sin_port));
        return fd;
    }

    // The stand-ins' ports count as registered development ports.
    void writePortsFile() {
        std::string json = "{\"bench\": [";
        for (std::size_t k = 0; k < ports_.size(); ++k)
            json += (k ? "," : "") + std::to_string(ports_[k]);
        json += "]}";
        std::ofstream(root_ / "data" / "Vorlent" / "ports.json") << json;
    }

    std::filesystem::path root_;
    std::vector<int> ports_;
    int hidden_[2] = {-1, -1};
};

Fleet* fleet = nullptr;
// The scanner's reader, kept from run to run as the app keeps its own (for the single reads).
std::shared_ptr<ProcReader::Reader> reader;
// The two process sources a scan can read through, each kept from run to run.
std::shared_ptr<ProcessSource> builtInSource;
std::shared_ptr<ProcessSource> externalSource;

// ---------- what is timed ----------

constexpr std::array<const char*, 5> stepNames = {"docker", "enumerate", "cwds", "scoped", "table"};
enum Step { dockerStep, enumerateStep, cwdsStep, scopedStep, tableStep };

// One scan's time in each step, and which steps it ran.
struct StepTimes {
    std::array<double, stepNames.size()> seconds{};
    std::array<bool, stepNames.size()> ran{};
};

struct Totals {
    double seconds = 0;
    std::int64_t runs = 0;
    StepTimes steps;  // summed over the runs; steps never run print as "-"
    long extraPeakKiB = -1;
    std::size_t processes = 0;
    std::size_t items = 0;
};
std::map<std::pair<std::string, std::size_t>, Totals> totals;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// steps, each adding its time to times.
ScanRun::Steps timed(ScanRun::Steps steps, StepTimes* times) {
    auto wrap = [times](auto step, Step which) {
        return [step = std::move(step), which, times](auto&&... args) {
            auto start = Clock::now();
            auto out = step(std::forward<decltype(args)>(args)...);
            times->seconds[which] += since(start);
            times->ran[which] = true;
            return out;
        };
    };
    if (steps.containerOwners)
        steps.containerOwners = wrap(std::move(steps.containerOwners), dockerStep);
    if (steps.enumerate) steps.enumerate = wrap(std::move(steps.enumerate), enumerateStep);
    if (steps.processCwds) steps.processCwds = wrap(std::move(steps.processCwds), cwdsStep);
    return steps;
}

// The settings of a user with one folder-scoped ignore and one protected project.
ScanRun::Settings benchSettings() {
    ScanRun::Settings settings;
    settings.ignoredNames = {"pytest @ ~/plain3"};
    settings.protectedProjects = {"~/repo3"};
    return settings;
}

// One scan as the command line runs it, ScanRun::run over the system's steps (without the
// container owners: that is the Docker client's time, not the scan's), then the process table
// that the engine reads after a scan that succeeded. With times, each step's time; what run
// does itself (scoped ignores, the protection check) counts as "scoped".
ScanRun::Result fullScan(const std::shared_ptr<ProcessSource>& kept, const std::string& home,
                         StepTimes* times, bool freshReader = false) {
    const ScanRun::Settings settings = benchSettings();
    StepTimes scan;
    // A fresh reader is what one `vorlent list` starts with: no CPU readings, no snapshot, no
    // known listeners.
    const auto source = freshReader ? makeProcessSource(kept->kind()) : kept;
    ScanRun::Steps steps = ScanRun::systemSteps(source, std::nullopt);
    if (times) steps = timed(std::move(steps), &scan);
    auto start = Clock::now();
    auto result =
        ScanRun::run(steps, ScanRun::inputsFor(settings, home), settings.protectedProjects);
    scan.seconds[scopedStep] = since(start);
    if (result.failure) return result;
    auto tableStart = Clock::now();
    ProcessTable table = source->processTable().value;
    scan.seconds[tableStep] = since(tableStart);
    benchmark::DoNotOptimize(table);
    if (times) {
        for (Step step : {dockerStep, enumerateStep, cwdsStep})
            scan.seconds[scopedStep] -= scan.seconds[step];
        scan.ran[scopedStep] = scan.ran[tableStep] = true;
        for (std::size_t k = 0; k < scan.seconds.size(); ++k) {
            times->seconds[k] += scan.seconds[k];
            times->ran[k] = times->ran[k] || scan.ran[k];
        }
    }
    return result;
}

// The floor: every process's stat and cmdline read once, nothing parsed.
std::size_t floorPass() {
    int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return 0;
    std::size_t bytes = 0;
    alignas(dirent64) char entries[8192];
    char buf[4096];
    char path[300];
    for (;;) {
        ssize_t n = ::getdents64(proc, entries, sizeof entries);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            auto* d = reinterpret_cast<dirent64*>(entries + off);
            off += d->d_reclen;
            if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
            for (const char* file : {"stat", "cmdline"}) {
                std::snprintf(path, sizeof path, "%s/%s", d->d_name, file);
                int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                ssize_t got;
                while ((got = ::read(fd, buf, sizeof buf)) > 0)
                    bytes += static_cast<std::size_t>(got);
                ::close(fd);
            }
        }
    }
    ::close(proc);
    return bytes;
}

std::size_t processCount() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        n += !name.empty() && name[0] >= '1' && name[0] <= '9';
    }
    return n;
}

long statusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return -1;
}

// Peak resident memory that one scan adds: the peak is reset, memory the allocator kept from
// earlier runs is handed back first, so what the scan touches counts.
long extraPeakKiB(const std::shared_ptr<ProcessSource>& source, const std::string& home) {
    ::malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long before = statusKiB("VmRSS:");
    benchmark::DoNotOptimize(fullScan(source, home, nullptr));
    long peak = statusKiB("VmHWM:");
    return before < 0 || peak < 0 ? -1 : peak - before;
}

void runScan(benchmark::State& state, const std::string& source, std::size_t n,
             bool hiddenListener = false, bool freshReader = false) {
    fleet->grow(n);
    if (hiddenListener) fleet->hideListener();
    const auto& through = source == "external" ? externalSource : builtInSource;
    Totals& t = totals[{source, n}];
    // A warm reader has scanned these processes before, as the app's has.
    if (!freshReader) benchmark::DoNotOptimize(fullScan(through, fleet->home(), nullptr));
    for (auto _ : state) {
        auto start = Clock::now();
        auto result = fullScan(through, fleet->home(), &t.steps, freshReader);
        t.seconds += since(start);
        ++t.runs;
        // A failed scan read nothing worth timing.
        if (result.failure) {
            state.SkipWithError(("the scan failed: " + *result.failure).c_str());
            break;
        }
        t.items = result.items.size();
    }
    // After the timed loop: none of this counts.
    t.processes = processCount();
    if (t.extraPeakKiB < 0) t.extraPeakKiB = extraPeakKiB(through, fleet->home());
    state.counters["processes"] = static_cast<double>(t.processes);
    state.counters["candidates"] = static_cast<double>(t.items);
    state.counters["extra_peak_KiB"] = static_cast<double>(t.extraPeakKiB);
    if (hiddenListener) fleet->unhideListener();
}

void runFloor(benchmark::State& state, std::size_t n) {
    fleet->grow(n);
    Totals& t = totals[{"floor", n}];
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(floorPass());
        t.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++t.runs;
    }
    t.processes = processCount();
}

// The built `vorlent list`, start to exit, as the user runs it (its output to /dev/null).
void runCliList(benchmark::State& state, std::size_t n) {
    fleet->grow(n);
    Totals& t = totals[{"cli_list", n}];
    // VORLENT_BENCH_CLI: another build of the command, to time two builds in one run.
    const char* cli = std::getenv("VORLENT_BENCH_CLI");
    std::vector<std::string> args{cli && *cli ? cli : VORLENT_CLI, "list"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + fleet->home());
    env.push_back("XDG_CONFIG_HOME=" + fleet->home() + "/config");
    env.push_back("XDG_DATA_HOME=" + fleet->home() + "/data");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int failures = 0;
    double cpuSeconds = 0;
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        auto start = Clock::now();
        pid_t cli = -1;
        int status = -1;
        rusage used{};
        if (::posix_spawn(&cli, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0)
            ::wait4(cli, &status, 0, &used);
        t.seconds += since(start);
        cpuSeconds += static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                      static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
        ++t.runs;
        posix_spawn_file_actions_destroy(&actions);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
    state.counters["failures"] = failures;
    // The command's own CPU time (user and system, all its threads), per run.
    state.counters["cpu_ms"] =
        benchmark::Counter(cpuSeconds * 1e3, benchmark::Counter::kAvgIterations);
}

// One built-in read on its own, to see where a scan's time goes.
void runRead(benchmark::State& state, const std::string& read, std::size_t n) {
    fleet->grow(n);
    std::vector<Pid> pids;
    for (std::size_t i = 0; i < standinCount.load(); ++i) pids.push_back(standins[i]);
    for (auto _ : state) {
        std::string out;
        if (read == "listing") benchmark::DoNotOptimize(reader->readListing());
        // The read itself, not the listing's snapshot of the row before.
        if (read == "table")
            benchmark::DoNotOptimize(reader->processTable(std::chrono::seconds(0)));
        if (read == "listeners") benchmark::DoNotOptimize(ProcReader::listeners());
        if (read == "cwds") benchmark::DoNotOptimize(ProcReader::cwds(pids));
        // What the enumeration reads of each candidate beyond the listing.
        if (read == "identities")
            for (ProcReader::IdentityReader identities; Pid pid : pids)
                benchmark::DoNotOptimize(identities.read(pid));
        if (read == "listenersOf") benchmark::DoNotOptimize(reader->listenersOf(pids));
        if (read == "startTimes")
            for (Pid pid : pids) benchmark::DoNotOptimize(ProcReader::startTime(pid));
        benchmark::DoNotOptimize(out);
    }
}

double ms(const Totals& t) {
    return t.runs ? t.seconds / static_cast<double>(t.runs) * 1e3 : 0;
}

void printSummary(const std::vector<std::size_t>& sizes) {
    std::printf("\nScan and process table, mean per run (ms)\n");
    std::printf("%6s %9s %8s %9s %10s %10s %9s %11s %12s\n", "N", "processes", "floor", "built-in",
                "external", "ext/built", "built/flr", "us/process", "extra peak");
    for (std::size_t n : sizes) {
        const Totals& f = totals[{"floor", n}];
        const Totals& b = totals[{"builtin", n}];
        const Totals& e = totals[{"external", n}];
        std::printf(
            "%6zu %9zu %8.2f %9.2f %10.2f %9.1fx %9.2fx %11.2f %9ld KiB\n", n, b.processes, ms(f),
            ms(b), ms(e), ms(b) > 0 ? ms(e) / ms(b) : 0, ms(f) > 0 ? ms(b) / ms(f) : 0,
            b.processes ? ms(b) * 1e3 / static_cast<double>(b.processes) : 0, b.extraPeakKiB);
    }
    std::printf("\nAs one command runs it: a fresh reader, and the whole `vorlent list` (ms)\n");
    std::printf("%6s %8s %9s %9s %9s %9s\n", "N", "floor", "fresh", "fresh/flr", "list",
                "list/flr");
    for (std::size_t n : sizes) {
        const Totals& f = totals[{"floor", n}];
        const Totals& r = totals[{"builtin_fresh", n}];
        const Totals& c = totals[{"cli_list", n}];
        std::printf("%6zu %8.2f %9.2f %8.2fx %9.2f %8.2fx\n", n, ms(f), ms(r),
                    ms(f) > 0 ? ms(r) / ms(f) : 0, ms(c), ms(f) > 0 ? ms(c) / ms(f) : 0);
    }
    std::printf("\nA registered port held by a process the scan cannot see (built-in, ms)\n");
    std::printf("%6s %10s %10s %8s\n", "N", "without", "with", "ratio");
    for (std::size_t n : sizes) {
        const Totals& b = totals[{"builtin", n}];
        const Totals& h = totals[{"builtin_hidden", n}];
        std::printf("%6zu %10.2f %10.2f %7.2fx\n", n, ms(b), ms(h), ms(b) > 0 ? ms(h) / ms(b) : 0);
    }
    for (const char* source : {"builtin", "builtin_fresh", "builtin_hidden", "external"}) {
        std::printf("\nSteps with the %s source, mean per run (ms)\n%6s", source, "N");
        for (const char* name : stepNames) std::printf(" %10s", name);
        std::printf("\n");
        for (std::size_t n : sizes) {
            const Totals& t = totals[{source, n}];
            std::printf("%6zu", n);
            for (std::size_t k = 0; k < t.steps.seconds.size(); ++k) {
                if (t.steps.ran[k] && t.runs)
                    std::printf(" %10.2f", t.steps.seconds[k] / static_cast<double>(t.runs) * 1e3);
                else
                    std::printf(" %10s", "-");
            }
            std::printf("\n");
        }
    }
}

std::vector<std::size_t> sizesFromEnvironment() {
    std::vector<std::size_t> sizes;
    const char* text = std::getenv("VORLENT_BENCH_SIZES");
    std::string s = text ? text : "1000,3000,10000";
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t end = s.find(',', pos);
        if (end == std::string::npos) end = s.size();
        std::size_t value = std::strtoul(s.substr(pos, end - pos).c_str(), nullptr, 10);
        if (value > 0) sizes.push_back(value);
        pos = end + 1;
    }
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGINT, onSignal);
    ::signal(SIGTERM, onSignal);
    ::signal(SIGHUP, onSignal);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    const auto sizes = sizesFromEnvironment();
    Fleet theFleet;
    fleet = &theFleet;
    reader = std::make_shared<ProcReader::Reader>();
    builtInSource = makeProcessSource(ProcessSource::Kind::builtIn);
    externalSource = makeProcessSource(ProcessSource::Kind::external);
    for (std::size_t n : sizes) {
        const std::string suffix = "/" + std::to_string(n);
        benchmark::RegisterBenchmark(("floor" + suffix).c_str(),
                                     [n](benchmark::State& s) { runFloor(s, n); })
            ->UseRealTime()
            ->MeasureProcessCPUTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("scan_builtin" + suffix).c_str(),
                                     [n](benchmark::State& s) { runScan(s, "builtin", n); })
            ->UseRealTime()
            ->MeasureProcessCPUTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            ("scan_builtin_fresh" + suffix).c_str(),
            [n](benchmark::State& s) { runScan(s, "builtin_fresh", n, false, true); })
            ->UseRealTime()
            ->MeasureProcessCPUTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("cli_list" + suffix).c_str(),
                                     [n](benchmark::State& s) { runCliList(s, n); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            ("scan_builtin_hidden_listener" + suffix).c_str(),
            [n](benchmark::State& s) { runScan(s, "builtin_hidden", n, true); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("scan_external" + suffix).c_str(),
                                     [n](benchmark::State& s) { runScan(s, "external", n); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        for (const char* read :
             {"listing", "table", "listeners", "cwds", "identities", "listenersOf", "startTimes"}) {
            benchmark::RegisterBenchmark(
                (std::string("read_") + read + suffix).c_str(),
                [n, r = std::string(read)](benchmark::State& s) { runRead(s, r, n); })
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    printSummary(sizes);
    killStandins();
    reader.reset();
    builtInSource.reset();
    externalSource.reset();
    benchmark::Shutdown();
    return 0;
}
