// Kill benchmark: how long ending processes takes now that the wait is on the processes.
//
//   clean/500: Kill::killAll over 500 quiet stand-ins of which a tenth ignore SIGTERM; the
//              target is about one grace period (at most 2.3 s), however many there are.
//   quick/N:   the same with stand-ins that all exit on SIGTERM: no waiting at all.
//   shell_kill/N: `kill PID` and a `kill -0` wait loop in a shell among N other processes:
//              the floor for ending one process.
//   cli_kill/N: the built `vorlent kill PID` of one stand-in that exits on SIGTERM, among the
//              same N, as a user runs it (target: at most three times shell_kill at 10,000).
//   cli_clean_dry_run/N: `vorlent clean --dry-run` among the same N: the clean's scan alone.
//   cli_clean/N: the built `vorlent clean` of ten strays among the same N (target: at most
//              50 ms beyond the grace period at 10,000).
// Run inside a PID namespace of its own (unshare --pid --fork --mount-proc): it signals.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Standin.h"
#include "vorlent/Kill.h"
#include "vorlent/ProcReader.h"

extern char** environ;

namespace {

using namespace vorlent;
namespace fs = std::filesystem;

// Starts one stand-in that looks like a test runner. ignoreTerm: SIGTERM stays ignored
// across exec, so the stand-in needs SIGKILL.
pid_t startStandin(bool ignoreTerm, const std::string& name) {
    std::vector<std::string> args{"python3", "-m", "pytest", "tests/" + name};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t self = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) bench::becomeStandin(self, argv.data(), {.ignoreTerm = ignoreTerm});
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    return pid;
}

// Waits until every stand-in runs the stand-in program (its start time and argv are final).
void awaitExec(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
        for (int i = 0; i < 1000; ++i) {
            std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
            std::string first;
            std::getline(cmdline, first, '\0');
            if (first == "python3") break;
            ::usleep(1000);
        }
    }
}

void reap(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

void killList(benchmark::State& state, int stubbornEvery) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::size_t notEnded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<pid_t> pids;
        std::vector<ProcessItem> items;
        for (std::size_t i = 0; i < count; ++i) {
            bool stubborn = stubbornEvery > 0 && i % static_cast<std::size_t>(stubbornEvery) == 0;
            pids.push_back(startStandin(stubborn, "t" + std::to_string(i)));
        }
        awaitExec(pids);
        for (pid_t pid : pids) {
            ProcessItem item;
            item.pid = pid;
            item.kind = ProcessKind::pytest;
            item.command = "python3 -m pytest";
            item.startTime = ProcReader::startTime(pid);
            // What a scan would have read: the kill checks the program again.
            std::error_code ec;
            item.executable =
                fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
            items.push_back(item);
        }
        state.ResumeTiming();
        auto results = Kill::killAll(items, {});
        state.PauseTiming();
        for (const auto& r : results) notEnded += !Kill::isEnded(r.outcome);
        reap(pids);
        state.ResumeTiming();
    }
    state.counters["not_ended"] = static_cast<double>(notEnded);
}

void BM_clean(benchmark::State& state) {
    killList(state, 10);
}
BENCHMARK(BM_clean)->Name("clean")->Arg(500)->Iterations(3)->UseRealTime()->Unit(
    benchmark::kSecond);

void BM_quick(benchmark::State& state) {
    killList(state, 0);
}
BENCHMARK(BM_quick)->Name("quick")->Arg(1)->Arg(500)->Iterations(5)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// The processes around the ones ended: idle stand-ins, every second one under the command
// line of a development tool, so that a whole-machine scan has candidates to judge. Their
// command lines carry fillerMark, which the sandbox's settings ignore, so a clean leaves them.
constexpr const char* fillerMark = "--bench-filler";

class Filler {
  public:
    ~Filler() { resize(0); }
    // Grows or shrinks to n processes besides the benchmark's own.
    void resize(std::size_t n) {
        const pid_t self = ::getpid();
        while (pids_.size() > n) {
            ::kill(pids_.back(), SIGKILL);
            ::waitpid(pids_.back(), nullptr, 0);
            pids_.pop_back();
        }
        const std::size_t first = pids_.size();
        while (pids_.size() < n) {
            const std::size_t i = pids_.size();
            std::vector<std::string> args =
                i % 2 == 0 ? bench::devProcessArgv("/opt/bench", i / 2)
                           : std::vector<std::string>{"bench-idle", "--worker"};
            args.push_back(fillerMark);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            const pid_t pid = ::fork();
            if (pid == 0) bench::becomeStandin(self, argv.data());
            if (pid < 0) {
                std::perror("fork");
                std::exit(1);
            }
            pids_.push_back(pid);
        }
        awaitStandins(first);
    }

  private:
    // Until every new one has exec'd: a half-started filler is not what a machine holds.
    void awaitStandins(std::size_t from) {
        for (std::size_t i = from; i < pids_.size(); ++i) {
            const std::string path = "/proc/" + std::to_string(pids_[i]) + "/exe";
            for (int k = 0; k < 1000; ++k) {
                std::error_code ec;
                if (fs::read_symlink(path, ec).string() == VORLENT_BENCH_STANDIN) break;
                ::usleep(500);
            }
        }
    }
    std::vector<pid_t> pids_;
};

Filler& filler() {
    static Filler f;
    return f;
}

// Settings, clean log and runtime folder of the CLI's runs in a temporary folder: the filler
// is ignored, and a minute-old process counts as old, so quiet test runners are strays.
class Sandbox {
  public:
    Sandbox() {
        std::string pattern = (fs::temp_directory_path() / "vorlent-kill-bench-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        for (const char* sub : {"home", "config/Vorlent", "data", "runtime"})
            fs::create_directories(root_ / sub);
        fs::permissions(root_ / "runtime", fs::perms::owner_all);
        std::ofstream(root_ / "config/Vorlent/preferences.json")
            << R"({"elapsedThreshold": 1, "ignoredNames": [")" << fillerMark << R"("]})";
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            if (entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
            env_.push_back(entry);
        }
        env_.push_back("HOME=" + (root_ / "home").string());
        env_.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
        env_.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
        env_.push_back("XDG_RUNTIME_DIR=" + (root_ / "runtime").string());
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Runs the CLI with args, its output to /dev/null; true when it exits with status 0.
    bool run(std::vector<std::string> args) const {
        args.insert(args.begin(), VORLENT_CLI);
        return spawnAndWait(args);
    }
    bool spawnAndWait(std::vector<std::string> args) const {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = env_;
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t child = -1;
        int status = -1;
        if (::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0)
            ::waitpid(child, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

  private:
    fs::path root_;
    std::vector<std::string> env_;
};

// The target is the benchmark's child: it is reaped as soon as it exits, so that a wait loop
// of `kill -0` sees it go, as it would see a process whose parent is alive and waiting.
class Reaper {
  public:
    explicit Reaper(pid_t pid) : thread_([pid] { ::waitpid(pid, nullptr, 0); }) {}
    ~Reaper() { thread_.join(); }

  private:
    std::thread thread_;
};

// The command-line benchmarks all run among 1,000, 3,000 and 10,000 filler processes, in
// wall-clock milliseconds (the work is in other processes).
void amongFiller(benchmark::internal::Benchmark* b) {
    b->Arg(1000)->Arg(3000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Ends one fresh stand-in (one that exits on SIGTERM) per iteration among the filler. Only
// `end` is timed, and it answers whether it succeeded; `ready` and `after` run with the clock
// stopped, before and after it.
void endOneStandin(benchmark::State& state, const std::function<void(pid_t)>& ready,
                   const std::function<bool(Sandbox&, pid_t)>& end,
                   const std::function<void(pid_t)>& after) {
    filler().resize(static_cast<std::size_t>(state.range(0)));
    Sandbox sandbox;
    int failures = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const pid_t target = startStandin(false, "cli");
        awaitExec({target});
        ready(target);
        state.ResumeTiming();
        if (!end(sandbox, target)) ++failures;
        state.PauseTiming();
        after(target);
        state.ResumeTiming();
    }
    state.counters["failures"] = failures;
}

// The floor: `kill PID` and a wait loop in a shell, as a user ends a process by hand.
void BM_shellKill(benchmark::State& state) {
    std::unique_ptr<Reaper> reaper;
    endOneStandin(
        state, [&](pid_t target) { reaper = std::make_unique<Reaper>(target); },
        [](Sandbox& sandbox, pid_t target) {
            return sandbox.spawnAndWait({"/bin/sh", "-c",
                                         "kill \"$1\" && while kill -0 \"$1\" 2>/dev/null; do "
                                         "sleep 0.001; done",
                                         "sh", std::to_string(target)});
        },
        [&](pid_t target) {
            ::kill(target, SIGKILL);
            reaper.reset();
        });
}
BENCHMARK(BM_shellKill)->Name("shell_kill")->Apply(amongFiller)->Iterations(10);

// `vorlent kill PID` of one stand-in that exits on SIGTERM, among the filler.
void BM_cliKill(benchmark::State& state) {
    endOneStandin(
        state, [](pid_t) {},
        [](Sandbox& sandbox, pid_t target) {
            return sandbox.run({"kill", std::to_string(target)});
        },
        [](pid_t target) { reap({target}); });
}
BENCHMARK(BM_cliKill)->Name("cli_kill")->Apply(amongFiller)->Iterations(10);

// `vorlent clean --dry-run` among the same processes: the scan a clean makes before its first
// signal, so that cli_clean's time beyond the grace period can be told apart from it.
void BM_cliCleanDryRun(benchmark::State& state) {
    filler().resize(static_cast<std::size_t>(state.range(0)));
    Sandbox sandbox;
    int failures = 0;
    for (auto _ : state)
        if (!sandbox.run({"clean", "--dry-run"})) ++failures;
    state.counters["failures"] = failures;
}
BENCHMARK(BM_cliCleanDryRun)->Name("cli_clean_dry_run")->Apply(amongFiller)->Iterations(10);

// `vorlent clean` of ten quiet, old test runners among the filler, one of which ignores
// SIGTERM: the run takes one grace period plus its own work, which beyond_grace_ms shows.
void BM_cliClean(benchmark::State& state) {
    filler().resize(static_cast<std::size_t>(state.range(0)));
    Sandbox sandbox;
    int failures = 0;
    double beyond = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<pid_t> strays;
        for (int i = 0; i < 10; ++i)
            strays.push_back(startStandin(i == 0, "s" + std::to_string(i)));
        awaitExec(strays);
        ::sleep(2);  // old enough for the sandbox's one-second threshold, in whole seconds
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        if (!sandbox.run({"clean"})) ++failures;
        beyond +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count() -
            Kill::gracePeriod * 1000;
        state.PauseTiming();
        reap(strays);
        state.ResumeTiming();
    }
    state.counters["failures"] = failures;
    state.counters["beyond_grace_ms"] = beyond / static_cast<double>(state.iterations());
}
BENCHMARK(BM_cliClean)->Name("cli_clean")->Apply(amongFiller)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
