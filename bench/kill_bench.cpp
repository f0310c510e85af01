// Kill benchmark: how long ending processes takes now that the wait is on the processes.
//
//   clean/500: KillCore::killAll over 500 quiet stand-ins of which a tenth ignore SIGTERM; the
//              target is about one grace period (at most 2.3 s), however many there are.
//   quick/N:   the same with stand-ins that all exit on SIGTERM: no waiting at all.
//   cli_kill:  the built `vorlent kill PID` of one stand-in that exits on SIGTERM, scan
//              included, as a user runs it (target: under 0.2 s).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Standin.h"
#include "vorlent/KillCore.h"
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
        auto results = KillCore::killAll(items, {});
        state.PauseTiming();
        for (const auto& r : results) notEnded += !KillCore::isEnded(r.outcome);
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

// `vorlent kill PID` in a sandbox of its own (settings and clean log in a temporary folder).
void BM_cliKill(benchmark::State& state) {
    std::string pattern = (fs::temp_directory_path() / "vorlent-kill-bench-XXXXXX").string();
    const fs::path root = ::mkdtemp(pattern.data());
    for (const char* sub : {"home", "config", "data", "runtime"})
        fs::create_directories(root / sub);
    fs::permissions(root / "runtime", fs::perms::owner_all);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + (root / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    env.push_back("XDG_DATA_HOME=" + (root / "data").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root / "runtime").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int failures = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pid_t target = startStandin(false, "cli");
        awaitExec({target});
        std::vector<std::string> args{VORLENT_CLI, "kill", std::to_string(target)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        state.ResumeTiming();
        pid_t cli = -1;
        int status = -1;
        if (::posix_spawn(&cli, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0)
            ::waitpid(cli, &status, 0);
        state.PauseTiming();
        posix_spawn_file_actions_destroy(&actions);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
        reap({target});
        state.ResumeTiming();
    }
    state.counters["failures"] = failures;
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_cliKill)
    ->Name("cli_kill")
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
