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
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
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

#include "PidNamespace.h"
#include "StrayProcess.h"
#include "vorlent/CleanLogFile.h"
#include "vorlent/Kill.h"
#include "vorlent/PreferencesFile.h"

namespace fs = std::filesystem;
using vorlent::testing::StrayOptions;
using vorlent::testing::StrayProcess;

namespace {

const QString service = QStringLiteral("org.vorlent.Vorlent");
const QString path = QStringLiteral("/org/vorlent/Vorlent");

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    const int n = std::atoi(v);
    return n > 0 ? n : fallback;
}

long rssKB(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

bool eventually(const std::function<bool()>& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (condition()) return true;
        QThread::msleep(30);
    }
    return condition();
}

void pause(double seconds) {
    eventually([] { return false; }, seconds);
}

QDBusMessage method(const char* name) {
    return QDBusMessage::createMethodCall(service, path, service, QString::fromLatin1(name));
}

struct Round {
    double answerSeconds = 0;
    double slowestBusSeconds = 0;
    long rssBefore = 0, rssPeak = 0, rssAfter = 0;
    std::size_t logged = 0;
    std::string answer;
};

}  // namespace

int main(int argc, char** argv) {
    const auto isolation = vorlent::testing::isolateInPidNamespace(argc, argv);
    if (!isolation.isolated) {
        std::printf("SKIP: %s\n", isolation.skipReason.c_str());
        return 77;
    }
    QCoreApplication app(argc, argv);
    const int strays = envInt("VORLENT_BENCH_STRAYS", 1000);
    const int rounds = envInt("VORLENT_BENCH_ROUNDS", 3);

    char pattern[] = "/tmp/vorlent-clean-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path root = pattern;
    for (const char* sub : {"home", "config", "data", "runtime", "work"})
        fs::create_directories(root / sub);
    ::chmod((root / "runtime").c_str(), 0700);
    // A second-old stray is already old: the strays land in the safe bucket.
    vorlent::PreferencesFile(root / "config" / "Vorlent" / "preferences.json")
        .setDouble("elapsedThreshold", 1);

    const fs::path config = root / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path="
                          << (root / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                             "</busconfig>\n";
    QProcess bus;
    bus.setProgram("/usr/bin/dbus-daemon");
    bus.setArguments({"--config-file=" + QString::fromStdString(config.string()), "--nofork",
                      "--print-address=1"});
    bus.start();
    if (!bus.waitForReadyRead(10000)) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    QDBusConnection connection = QDBusConnection::connectToBus(address, "bench");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString((root / "home").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "config").string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((root / "data").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((root / "runtime").string()));
    env.insert("DBUS_SESSION_BUS_ADDRESS", address);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    QProcess tray;
    tray.setProcessEnvironment(env);
    tray.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tray.start(VORLENT_TRAY, {});
    if (!tray.waitForStarted(5000) ||
        !eventually([&] { return connection.interface()->isServiceRegistered(service); }, 20)) {
        std::fprintf(stderr, "the tray did not start\n");
        return 1;
    }
    auto listed = [&] {
        const QDBusMessage reply = connection.call(method("Strays"), QDBus::Block, 60000);
        auto list = nlohmann::json::parse(reply.arguments().value(0).toString().toStdString(),
                                          nullptr, false);
        return list.is_array() ? list.size() : std::size_t{0};
    };
    listed();  // after the first scan
    pause(2);
    const long rssStart = rssKB(tray.processId());

    std::vector<Round> results;
    for (int r = 1; r <= rounds; ++r) {
        const std::string project = "round" + std::to_string(r);
        fs::create_directories(root / "work" / project);
        std::vector<StrayProcess> fleet;
        fleet.reserve(static_cast<std::size_t>(strays));
        for (int i = 0; i < strays; ++i) {
            StrayOptions options;
            options.argv = {"python3", "-m", "pytest", "tests/t" + std::to_string(i)};
            options.cwd = (root / "work" / project).string();
            options.parent = StrayOptions::Parent::init;
            // Every tenth ignores SIGTERM: the clean runs through one grace period.
            options.ignoreTerm = i % 10 == 0;
            fleet.push_back(StrayProcess::start(options));
        }
        pause(1.3);
        connection.call(method("ScanNow"), QDBus::Block, 60000);
        if (!eventually([&] { return listed() >= static_cast<std::size_t>(strays); }, 60)) {
            std::fprintf(stderr, "round %d: the tray never listed the strays\n", r);
            return 1;
        }
        Round round;
        round.rssBefore = round.rssPeak = rssKB(tray.processId());
        QElapsedTimer clock;
        clock.start();
        QDBusPendingCall clean = connection.asyncCall(method("CleanSafeStrays"), 120000);
        qint64 nextProbe = 0;
        while (!clean.isFinished()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            round.rssPeak = std::max(round.rssPeak, rssKB(tray.processId()));
            if (clock.elapsed() >= nextProbe) {
                QElapsedTimer probe;
                probe.start();
                connection.call(method("Strays"), QDBus::Block, 120000);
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
        for (const auto& e :
             vorlent::CleanLogFile::load(root / "data" / "Vorlent" / "clean-log.json", 100000))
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
    tray.terminate();
    if (!tray.waitForFinished(5000)) tray.kill();
    tray.waitForFinished(2000);
    connection = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus("bench");
    bus.kill();
    bus.waitForFinished(2000);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
