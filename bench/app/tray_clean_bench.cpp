// Tray clean benchmark: CleanSafeStrays over the session bus with many safe strays, the way a
// script asks the running tray to clean.
//
// A real vorlent-tray (offscreen, on a private dbus-daemon, its folders in a temporary root)
// and N quiet test-runner strays (default 1000, VORLENT_BENCH_STRAYS; every tenth ignores
// SIGTERM, so the clean waits out one grace period) per round, for
// VORLENT_BENCH_ROUNDS rounds (default 3). Each round starts the strays, waits until the tray
// lists them, then calls CleanSafeStrays and measures:
//   answer   seconds until the answer (target: the grace period plus 1 s);
//   bus      the slowest Strays() call made every 250 ms while the clean runs (a blocked
//            main thread shows here);
//   rss      the tray's resident memory before the clean, its peak, and 3 s after the answer
//            (target: at most 100 MB of growth, back near the start).
// The tray ends every safe stray it can see, so the benchmark runs in a PID namespace of its
// own (it re-executes itself under unshare), where its strays are the only ones.
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "StrayProcess.h"
#include "TrayBench.h"
#include "TrayBus.h"
#include "vorlent/CleanLogFile.h"
#include "vorlent/Kill.h"

namespace fs = std::filesystem;
using vorlent::testing::StrayProcess;

namespace {

long rssKB(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

void pause(double seconds) {
    vorlent::testing::eventually([] { return false; }, seconds);
}

struct Round {
    double answerSeconds = 0;
    double slowestBusSeconds = 0;
    long rssBefore = 0, rssPeak = 0, rssAfter = 0;
    std::size_t logged = 0;
    std::string answer;
};

}  // namespace

static int measure(vorlent::testing::TrayBus& trayBus) {
    const int strays = vorlent::bench::envInt("VORLENT_BENCH_STRAYS", 1000);
    const int rounds = vorlent::bench::envInt("VORLENT_BENCH_ROUNDS", 3);
    const fs::path root = trayBus.root;
    QProcess& tray = *trayBus.launchTray();
    if (tray.state() == QProcess::NotRunning || !trayBus.waitForOwner(20)) {
        std::fprintf(stderr, "the tray did not start\n");
        return 1;
    }
    auto listed = [&] {
        return vorlent::testing::strayList(
                   trayBus.ask("Strays", 60000).arguments().value(0).toString())
            .size();
    };
    listed();  // after the first scan
    pause(2);
    const long rssStart = rssKB(tray.processId());

    std::vector<Round> results;
    for (int r = 1; r <= rounds; ++r) {
        const std::string project = "round" + std::to_string(r);
        std::vector<StrayProcess> fleet;
        fleet.reserve(static_cast<std::size_t>(strays));
        // Every tenth ignores SIGTERM: the clean runs through one grace period.
        for (int i = 0; i < strays; ++i)
            fleet.push_back(vorlent::testing::quietPytest("t" + std::to_string(i),
                                                          root / "work" / project, i % 10 == 0));
        pause(1.3);
        trayBus.ask("ScanNow", 60000);
        if (!vorlent::testing::eventually(
                [&] { return listed() >= static_cast<std::size_t>(strays); }, 60)) {
            std::fprintf(stderr, "round %d: the tray never listed the strays\n", r);
            return 1;
        }
        Round round;
        round.rssBefore = round.rssPeak = rssKB(tray.processId());
        QElapsedTimer clock;
        clock.start();
        QDBusPendingCall clean =
            trayBus.connection->asyncCall(trayBus.method("CleanSafeStrays"), 120000);
        qint64 nextProbe = 0;
        while (!clean.isFinished()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            round.rssPeak = std::max(round.rssPeak, rssKB(tray.processId()));
            if (clock.elapsed() >= nextProbe) {
                QElapsedTimer probe;
                probe.start();
                trayBus.ask("Strays", 120000);
                round.slowestBusSeconds =
                    std::max(round.slowestBusSeconds, probe.elapsed() / 1000.0);
                nextProbe = clock.elapsed() + 250;
            }
            QThread::msleep(10);
        }
        round.answerSeconds = clock.elapsed() / 1000.0;
        round.answer = clean.reply().arguments().value(0).toString().toStdString();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            round.rssPeak = std::max(round.rssPeak, rssKB(tray.processId()));
            QThread::msleep(30);
        }
        round.rssAfter = rssKB(tray.processId());
        for (const auto& e : vorlent::CleanLogFile::load(trayBus.cleanLogPath(), 100000))
            round.logged += e.projectLabel == project;
        results.push_back(round);
    }

    std::printf("tray clean over the session bus, %d strays per round (grace period %.1f s)\n",
                strays, vorlent::Kill::gracePeriod);
    std::printf("rss at start: %ld kB\n", rssStart);
    std::printf("%-6s %9s %9s %11s %11s %11s %7s  %s\n", "round", "answer_s", "bus_max_s",
                "rss_before", "rss_peak", "rss_after", "logged", "answer");
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Round& r = results[i];
        std::printf("%-6zu %9.2f %9.2f %8ld kB %8ld kB %8ld kB %7zu  %s\n", i + 1, r.answerSeconds,
                    r.slowestBusSeconds, r.rssBefore, r.rssPeak, r.rssAfter, r.logged,
                    r.answer.c_str());
    }
    std::fflush(stdout);
    trayBus.close();
    return 0;
}

int main(int argc, char** argv) {
    return vorlent::bench::runTrayBench(argc, argv, "/tmp/vorlent-clean-bench", measure);
}
