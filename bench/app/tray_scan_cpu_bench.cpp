// Tray scan-cycle CPU benchmark: what one scan costs the running tray, against the CLI's `list`
// of the same processes.
//
// A real vorlent-tray (offscreen, on a private dbus-daemon, its folders in a temporary root)
// and N quiet, orphaned test-runner strays (default 300, VORLENT_BENCH_STRAYS), which all land
// in the list. Then, VORLENT_BENCH_CYCLES times each (default 20):
//   hidden   ScanNow() with the popover closed, the tray's CPU (user + system, all threads)
//            until it is quiet again;
//   shown    the same with the popover open (Show());
//   open     the tray's CPU for opening the popover on the scan it has (Show(), then quiet);
//   cli      `vorlent list` over the same processes, as a child (its user + system time).
// Target: hidden and shown each at most 1.5 x cli.
// The strays are the benchmark's own; it runs in a PID namespace of its own (it re-executes
// itself under unshare), so nothing else is listed and nothing else can be touched.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "StrayProcess.h"
#include "TrayBench.h"
#include "TrayBus.h"

namespace fs = std::filesystem;
using vorlent::testing::StrayProcess;

namespace {

// User plus system time of every thread of the process, in clock ticks.
long cpuTicks(qint64 pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 3.. after the name: state is field 3, utime 14, stime 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

// Waits until the tray has used no CPU for a while (its work for the last call is done) and
// returns the ticks it used since `from`.
long quietAfter(qint64 pid, long from) {
    long last = cpuTicks(pid);
    int still = 0;
    for (int i = 0; i < 200 && still < 4; ++i) {
        QThread::msleep(50);
        const long now = cpuTicks(pid);
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return last - from;
}

// CPU seconds of one `vorlent list` run with this environment.
double cliListSeconds(const std::vector<std::string>& environment) {
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 1);
        char* argv[] = {const_cast<char*>(VORLENT_CLI), const_cast<char*>("list"), nullptr};
        ::execve(VORLENT_CLI, argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return -1;
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

static int measure(vorlent::testing::TrayBus& trayBus) {
    const int strays = vorlent::bench::envInt("VORLENT_BENCH_STRAYS", 300);
    const int cycles = vorlent::bench::envInt("VORLENT_BENCH_CYCLES", 20);

    // Strays first, in a few projects, so the rows have working folders as real ones do.
    std::vector<StrayProcess> fleet;
    fleet.reserve(static_cast<std::size_t>(strays));
    for (int i = 0; i < strays; ++i)
        fleet.push_back(vorlent::testing::quietPytest(
            "t" + std::to_string(i), trayBus.root / "work" / ("project" + std::to_string(i % 12))));

    const QProcessEnvironment env = trayBus.environment();
    QProcess& tray = *trayBus.launchTray();
    if (tray.state() == QProcess::NotRunning || !trayBus.waitForOwner(20)) {
        std::fprintf(stderr, "the tray did not start\n");
        return 1;
    }
    const qint64 pid = tray.processId();
    auto listed = [&] {
        return vorlent::testing::strayList(
                   trayBus.ask("Strays", 60000).arguments().value(0).toString())
            .size();
    };
    trayBus.ask("ScanNow", 60000);
    if (!vorlent::testing::eventually([&] { return listed() >= static_cast<std::size_t>(strays); },
                                      60)) {
        std::fprintf(stderr, "the tray never listed the strays\n");
        return 1;
    }
    quietAfter(pid, 0);

    const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    auto scanCycles = [&] {
        long used = 0;
        for (int i = 0; i < cycles; ++i) {
            const long from = cpuTicks(pid);
            trayBus.ask("ScanNow", 60000);
            used += quietAfter(pid, from);
        }
        return used * tick / cycles;
    };
    const double hidden = scanCycles();

    // Opening on the scan the tray has (the open itself also starts a scan).
    long openTicks = 0;
    for (int i = 0; i < cycles; ++i) {
        const long from = cpuTicks(pid);
        trayBus.ask("Show", 60000);
        openTicks += quietAfter(pid, from);
        if (i + 1 < cycles) {
            trayBus.ask("Show", 60000);  // toggles it closed
            quietAfter(pid, 0);
        }
    }
    const double open = openTicks * tick / cycles;
    const double shown = scanCycles();  // the popover is open now

    std::vector<std::string> cliEnv;
    for (const QString& e : env.toStringList()) cliEnv.push_back(e.toStdString());
    double cli = 0;
    for (int i = 0; i < cycles; ++i) cli += cliListSeconds(cliEnv);
    cli /= cycles;
    const std::size_t rows = listed();

    std::printf("tray scan cycle CPU, %d strays (%zu listed), %d cycles each\n", strays, rows,
                cycles);
    std::printf("%-28s %10s %8s\n", "", "cpu_ms", "x_cli");
    std::printf("%-28s %10.1f %8s\n", "cli list", cli * 1000, "1.00");
    std::printf("%-28s %10.1f %8.2f\n", "tray scan, popover hidden", hidden * 1000, hidden / cli);
    std::printf("%-28s %10.1f %8.2f\n", "tray scan, popover shown", shown * 1000, shown / cli);
    std::printf("%-28s %10.1f %8s\n", "tray open popover (+scan)", open * 1000, "-");
    std::printf("target: tray scan <= 1.5 x cli list\n");
    std::fflush(stdout);
    trayBus.close();
    fleet.clear();
    return 0;
}

int main(int argc, char** argv) {
    return vorlent::bench::runTrayBench(argc, argv, "/tmp/vorlent-scan-cpu-bench", measure);
}
