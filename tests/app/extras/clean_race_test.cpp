// The tray's CleanSafeStrays and a `vorlent clean` at the same moment, over the same strays,
// with real processes on a private session bus: each process is ended and logged once, the
// command exits 0 and the tray's answer counts every process as cleaned.
//
// Both clean every safe stray they can see, so the binary runs in a PID namespace of its own
// (it re-executes itself under unshare, as root), where the stand-ins are the only strays.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QProcess>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "StrayProcess.h"
#include "vorlent/CleanLogFile.h"
#include "vorlent/PreferencesFile.h"

namespace fs = std::filesystem;
using vorlent::testing::StrayOptions;
using vorlent::testing::StrayProcess;

namespace {

constexpr const char* isolationVariable = "VORLENT_CLEAN_RACE_PIDNS";
bool isolated = false;

const QString service = QStringLiteral("org.vorlent.Vorlent");
const QString objectPath = QStringLiteral("/org/vorlent/Vorlent");

bool eventually(const std::function<bool()>& condition, double seconds = 15) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (condition()) return true;
        QThread::msleep(30);
    }
    return condition();
}

class CleanRace : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!isolated)
            GTEST_SKIP() << "needs a PID namespace of its own (run as root with unshare)";
        char pattern[] = "/tmp/vorlent-race-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        for (const char* sub : {"home", "config", "data", "runtime", "work"})
            fs::create_directories(root / sub);
        ::chmod((root / "runtime").c_str(), 0700);
        // Strays a second old already count as old, so they land in the safe bucket.
        vorlent::PreferencesFile(root / "config" / "Vorlent" / "preferences.json")
            .setDouble("elapsedThreshold", 1);

        const fs::path config = root / "bus.conf";
        std::ofstream(config)
            << "<busconfig><type>session</type><listen>unix:path=" << (root / "bus").string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        bus.setProgram("/usr/bin/dbus-daemon");
        bus.setArguments({"--config-file=" + QString::fromStdString(config.string()), "--nofork",
                          "--print-address=1"});
        bus.start();
        ASSERT_TRUE(bus.waitForReadyRead(10000)) << "dbus-daemon did not start";
        address = QString::fromUtf8(bus.readLine()).trimmed();
        connection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address, QStringLiteral("race")));
        ASSERT_TRUE(connection->isConnected()) << qPrintable(connection->lastError().message());
    }

    void TearDown() override {
        if (tray.state() != QProcess::NotRunning) {
            tray.terminate();
            if (!tray.waitForFinished(5000)) tray.kill();
            tray.waitForFinished(2000);
        }
        if (connection) {
            connection.reset();
            QDBusConnection::disconnectFromBus(QStringLiteral("race"));
        }
        if (bus.state() != QProcess::NotRunning) {
            bus.kill();
            bus.waitForFinished(2000);
        }
        if (!root.empty()) fs::remove_all(root);
    }

    // The environment both Vorlents run in: one user's folders, one session bus.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString((root / "home").string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "config").string()));
        env.insert("XDG_DATA_HOME", QString::fromStdString((root / "data").string()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString((root / "runtime").string()));
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        return env;
    }

    QDBusMessage method(const char* name) const {
        return QDBusMessage::createMethodCall(service, objectPath, service,
                                              QString::fromLatin1(name));
    }

    QString call(const char* name) const {
        const QDBusMessage reply = connection->call(method(name), QDBus::Block, 30000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << name << ": " << qPrintable(reply.errorMessage());
        return reply.arguments().isEmpty() ? QString() : reply.arguments().first().toString();
    }

    bool listed(const std::vector<pid_t>& pids) const {
        const auto list = nlohmann::json::parse(call("Strays").toStdString());
        for (pid_t pid : pids) {
            bool found = false;
            for (const auto& e : list) found = found || e.value("pid", 0) == pid;
            if (!found) return false;
        }
        return true;
    }

    fs::path root;
    QProcess bus;
    QString address;
    std::unique_ptr<QDBusConnection> connection;
    QProcess tray;
};

TEST_F(CleanRace, TrayAndCommandCleanTheSameStraysOnceBetweenThem) {
    std::vector<StrayProcess> strays;
    std::vector<pid_t> pids;
    for (int i = 0; i < 6; ++i) {
        StrayOptions options;
        options.argv = {"python3", "-m", "pytest", "tests/race" + std::to_string(i)};
        options.cwd = (root / "work").string();
        options.parent = StrayOptions::Parent::init;
        options.ignoreTerm = i % 3 == 0;  // these take the grace period and SIGKILL
        strays.push_back(StrayProcess::start(options));
        pids.push_back(strays.back().pid());
    }
    QThread::msleep(1300);  // old enough to be safe

    tray.setProcessEnvironment(environment());
    tray.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tray.setProgram(VORLENT_TRAY);
    tray.start();
    ASSERT_TRUE(tray.waitForStarted(5000));
    ASSERT_TRUE(eventually([&] {
        const auto owner = connection->interface()->serviceOwner(service);
        return owner.isValid() && !owner.value().isEmpty();
    })) << "the tray took no name";
    EXPECT_EQ(call("ScanNow"), "Rescanning for strays.");
    ASSERT_TRUE(eventually([&] { return listed(pids); })) << "the tray never listed the strays";

    // Both at once: the tray's clean over D-Bus, and the command.
    QDBusPendingCall clean = connection->asyncCall(method("CleanSafeStrays"), 30000);
    QProcess cli;
    cli.setProcessEnvironment(environment());
    cli.setProgram(VORLENT_CLI);
    cli.setArguments({"clean"});
    cli.start();
    ASSERT_TRUE(cli.waitForStarted(5000));
    ASSERT_TRUE(eventually([&] { return cli.state() == QProcess::NotRunning; }, 30));
    ASSERT_TRUE(eventually([&] { return clean.isFinished(); }, 30));
    const QString out = QString::fromUtf8(cli.readAllStandardOutput());
    EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(cli.exitCode(), 0) << qPrintable(out);
    EXPECT_FALSE(out.contains("not ended")) << qPrintable(out);

    const QDBusMessage answer = clean.reply();
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << qPrintable(answer.errorMessage());
    EXPECT_EQ(answer.arguments().value(0).toString(), "Cleaned 6 of 6.");
    for (pid_t pid : pids) EXPECT_FALSE(StrayProcess::isAlive(pid)) << pid;

    // The command logs as it exits; the tray records on its main thread once the kill reported.
    const auto log = root / "data" / "Vorlent" / "clean-log.json";
    EXPECT_TRUE(eventually(
        [&] { return vorlent::CleanLogFile::load(log, 1000).size() >= pids.size(); }, 10));
    QThread::msleep(300);  // a double would be written by now
    EXPECT_EQ(vorlent::CleanLogFile::load(log, 1000).size(), pids.size()) << qPrintable(out);
    EXPECT_TRUE(fs::is_empty(root / "runtime" / "vorlent")) << "claim files are removed";
}

// As init of the namespace: reap every orphan, end with the test child's status.
[[noreturn]] void runAsInit(pid_t child) {
    for (;;) {
        int status = 0;
        const pid_t pid = ::wait(&status);
        if (pid == child) ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        if (pid < 0 && errno == ECHILD) ::_exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!::getenv(isolationVariable) && ::geteuid() == 0 &&
        ::access("/usr/bin/unshare", X_OK) == 0) {
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = 0;
            ::setenv(isolationVariable, "1", 1);
            std::vector<char*> args = {
                const_cast<char*>("unshare"),      const_cast<char*>("--pid"),
                const_cast<char*>("--fork"),       const_cast<char*>("--mount-proc"),
                const_cast<char*>("--kill-child"), self};
            for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
            args.push_back(nullptr);
            ::execv("/usr/bin/unshare", args.data());
            ::unsetenv(isolationVariable);  // exec failed: run here, skipping what needs isolation
        }
    }
    if (::getenv(isolationVariable) && ::getpid() == 1) {
        const pid_t child = ::fork();
        if (child > 0) runAsInit(child);
        isolated = child == 0;
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
