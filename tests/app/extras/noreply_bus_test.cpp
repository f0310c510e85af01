// ScanNow and CleanSafeStrays sent the ways scripts send them without waiting for an answer:
// `dbus-send` without --print-reply (a signal) and `dbus-send --type=method_call` without
// --print-reply (a call flagged NO_REPLY_EXPECTED). Both must act like the answered calls, and
// many of them at once still end each stray once.
//
// Real vorlent-tray processes on a private session bus clean every safe stray they can see, so
// the whole binary runs in a PID namespace of its own (it re-executes itself under unshare, as
// root): there the stand-ins are the only strays, and orphans are re-parented to this binary's
// own init, which reaps them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "StrayProcess.h"
#include "vorlent/CleanLogFile.h"
#include "vorlent/KillCore.h"
#include "vorlent/PreferencesFile.h"

namespace fs = std::filesystem;
using vorlent::testing::StrayOptions;
using vorlent::testing::StrayProcess;

namespace {

constexpr const char* isolationVariable = "VORLENT_NOREPLY_BUS_TEST_PIDNS";
bool isolated = false;

const QString service = QStringLiteral("org.vorlent.Vorlent");
const QString objectPath = QStringLiteral("/org/vorlent/Vorlent");

bool eventually(const std::function<bool()>& condition, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (condition()) return true;
        QThread::msleep(30);
    }
    return condition();
}

// The ways of sending a request without asking for its answer.
enum class Unanswered {
    broadcastSignal,  // dbus-send PATH IFACE.MEMBER
    addressedSignal,  // dbus-send --dest=NAME PATH IFACE.MEMBER
    noReplyCall,      // dbus-send --dest=NAME --type=method_call PATH IFACE.MEMBER
};

const char* describe(Unanswered how) {
    switch (how) {
        case Unanswered::broadcastSignal:
            return "signal";
        case Unanswered::addressedSignal:
            return "signal to the name";
        case Unanswered::noReplyCall:
            return "call without reply";
    }
    return "?";
}

std::string describe(const std::map<std::string, int>& events) {
    std::string out = std::to_string(events.size()) + " projects logged:";
    for (const auto& [project, count] : events) out += " " + project + "×" + std::to_string(count);
    return out;
}

class UnansweredRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!isolated)
            GTEST_SKIP() << "needs a PID namespace of its own (run as root with unshare)";
        if (::access("/usr/bin/dbus-send", X_OK) != 0) GTEST_SKIP() << "no dbus-send";
        char pattern[] = "/tmp/vorlent-noreply-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        for (const char* sub : {"home", "config", "data", "runtime"})
            fs::create_directories(root / sub);
        ::chmod((root / "runtime").c_str(), 0700);
        // Strays a second old already count as old, so they land in the safe bucket.
        vorlent::PreferencesFile(root / "config" / "Vorlent" / "preferences.json")
            .setDouble("elapsedThreshold", 1);

        const fs::path config = root / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path="
                              << (root / "bus").string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                 "</busconfig>\n";
        bus.setProgram("/usr/bin/dbus-daemon");
        bus.setArguments({"--config-file=" + QString::fromStdString(config.string()), "--nofork",
                          "--print-address=1"});
        bus.start();
        ASSERT_TRUE(bus.waitForReadyRead(10000)) << "dbus-daemon did not start";
        address = QString::fromUtf8(bus.readLine()).trimmed();
        connectionName = QStringLiteral("noreply-%1").arg(++connections);
        connection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address, connectionName));
        ASSERT_TRUE(connection->isConnected()) << qPrintable(connection->lastError().message());
    }

    void TearDown() override {
        if (tray && tray->state() != QProcess::NotRunning) {
            tray->terminate();
            if (!tray->waitForFinished(5000)) tray->kill();
            tray->waitForFinished(2000);
        }
        tray.reset();
        if (connection) {
            connection.reset();
            QDBusConnection::disconnectFromBus(connectionName);
        }
        if (bus.state() != QProcess::NotRunning) {
            bus.kill();
            bus.waitForFinished(2000);
        }
        if (!root.empty()) fs::remove_all(root);
    }

    void startTray() {
        tray = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString((root / "home").string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "config").string()));
        env.insert("XDG_DATA_HOME", QString::fromStdString((root / "data").string()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString((root / "runtime").string()));
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        tray->setProcessEnvironment(env);
        tray->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        tray->setProgram(VORLENT_TRAY);
        tray->start();
        ASSERT_TRUE(tray->waitForStarted(5000));
        ASSERT_TRUE(eventually([&] {
            const auto reply = connection->interface()->serviceOwner(service);
            return reply.isValid() && !reply.value().isEmpty();
        })) << "the tray took no name";
    }

    // Starts dbus-send for `member`, sent `how`; the caller waits for it.
    std::unique_ptr<QProcess> send(Unanswered how, const char* member) const {
        QStringList args{"--bus=" + address};
        if (how != Unanswered::broadcastSignal) args << "--dest=" + service;
        if (how == Unanswered::noReplyCall) args << "--type=method_call";
        args << objectPath << service + "." + QString::fromLatin1(member);
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::ForwardedChannels);
        p->start("/usr/bin/dbus-send", args);
        return p;
    }

    static bool finishedWell(QProcess& p) {
        return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    }

    // The answered Strays call, only to look at what the tray lists.
    nlohmann::json strays() const {
        const QDBusMessage reply =
            connection->call(QDBusMessage::createMethodCall(service, objectPath, service, "Strays"),
                             QDBus::Block, 30000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        return nlohmann::json::parse(reply.arguments().first().toString().toStdString(), nullptr,
                                     false);
    }

    bool listsAll(const std::vector<StrayProcess>& list) const {
        const auto listed = strays();
        if (!listed.is_array()) return false;
        for (const auto& stray : list) {
            bool found = false;
            for (const auto& e : listed) found = found || e.value("pid", 0) == stray.pid();
            if (!found) return false;
        }
        return true;
    }

    // A quiet test runner in its own project folder (so its clean event names it), orphaned
    // and soon old: safe to clean.
    StrayProcess pytest(const std::string& project, bool ignoreTerm = false) {
        fs::create_directories(root / "work" / project);
        StrayOptions options;
        options.argv = {"python3", "-m", "pytest", "tests/" + project};
        options.cwd = (root / "work" / project).string();
        options.parent = StrayOptions::Parent::init;
        options.ignoreTerm = ignoreTerm;
        return StrayProcess::start(options);
    }

    // Clean events per project label.
    std::map<std::string, int> eventsByProject() const {
        std::map<std::string, int> out;
        for (const auto& e :
             vorlent::CleanLogFile::load(root / "data" / "Vorlent" / "clean-log.json", 10000))
            ++out[e.projectLabel];
        return out;
    }

    fs::path root;
    QProcess bus;
    QString address;
    QString connectionName;
    std::unique_ptr<QDBusConnection> connection;
    std::unique_ptr<QProcess> tray;
    static inline int connections = 0;
};

TEST_F(UnansweredRequests, ScanNowAndCleanSafeStraysActWithoutBeingAnswered) {
    startTray();
    int round = 0;
    std::vector<pid_t> earlier;
    for (Unanswered how :
         {Unanswered::broadcastSignal, Unanswered::addressedSignal, Unanswered::noReplyCall}) {
        SCOPED_TRACE(describe(how));
        // The last clean's own rescan has published once the strays it ended are gone from
        // the list; after that only a request scans (the timer is two minutes away).
        ASSERT_TRUE(eventually([&] {
            const auto listed = strays();
            if (!listed.is_array()) return false;
            for (const auto& e : listed)
                for (pid_t pid : earlier)
                    if (e.value("pid", 0) == pid) return false;
            return true;
        }));
        const std::string project = "round" + std::to_string(++round);
        std::vector<StrayProcess> list;
        list.push_back(pytest(project + "-a"));
        list.push_back(pytest(project + "-b", /*ignoreTerm=*/true));
        QThread::msleep(1300);  // old enough to be safe

        for (const auto& stray : list) earlier.push_back(stray.pid());
        // Only this request can list them.
        ASSERT_TRUE(finishedWell(*send(how, "ScanNow")));
        ASSERT_TRUE(eventually([&] { return listsAll(list); })) << "ScanNow did nothing";

        ASSERT_TRUE(finishedWell(*send(how, "CleanSafeStrays")));
        for (const auto& stray : list)
            EXPECT_TRUE(StrayProcess::waitForExit(stray.pid(), 20))
                << "CleanSafeStrays did not end " << stray.pid();
        EXPECT_TRUE(eventually([&] {
            const auto events = eventsByProject();
            return events.count(project + "-a") && events.count(project + "-b");
        })) << "the clean was not logged";
    }
    EXPECT_EQ(tray->state(), QProcess::Running);
}

TEST_F(UnansweredRequests, ManyOverlappingRequestsEndEachStrayOnce) {
    // A fifth ignore SIGTERM, so cleans stay in flight through a grace period while more
    // requests arrive.
    constexpr int strayCount = 20;
    std::vector<StrayProcess> list;
    for (int i = 0; i < strayCount; ++i)
        list.push_back(pytest("p" + std::to_string(i), /*ignoreTerm=*/i % 5 == 0));
    QThread::msleep(1300);
    startTray();
    ASSERT_TRUE(finishedWell(*send(Unanswered::noReplyCall, "ScanNow")));
    ASSERT_TRUE(eventually([&] { return listsAll(list); }));

    // Cleans in every form, with rescans between them, all sent at once.
    std::vector<std::unique_ptr<QProcess>> senders;
    const Unanswered forms[] = {Unanswered::broadcastSignal, Unanswered::addressedSignal,
                                Unanswered::noReplyCall};
    for (int i = 0; i < 60; ++i)
        senders.push_back(send(forms[i % 3], i % 4 == 3 ? "ScanNow" : "CleanSafeStrays"));
    for (auto& p : senders) EXPECT_TRUE(finishedWell(*p));

    for (const auto& stray : list)
        EXPECT_TRUE(StrayProcess::waitForExit(stray.pid(), 30)) << stray.pid() << " still runs";
    ASSERT_TRUE(eventually([&] { return eventsByProject().size() == strayCount; }, 30))
        << describe(eventsByProject());
    // Every request was read before the tray answers this one; a second clean of some stray
    // would end by its grace period and the wait after SIGKILL. Give it that long to show.
    const QDBusMessage last = connection->call(
        QDBusMessage::createMethodCall(service, objectPath, service, "CleanSafeStrays"),
        QDBus::Block, 30000);
    EXPECT_EQ(last.type(), QDBusMessage::ReplyMessage);
    const auto settle =
        std::chrono::milliseconds(static_cast<int>((vorlent::KillCore::gracePeriod + 1.5) * 1000));
    const auto until = std::chrono::steady_clock::now() + settle;
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(50);
    }
    const auto events = eventsByProject();
    EXPECT_EQ(events.size(), static_cast<std::size_t>(strayCount));
    for (const auto& [project, count] : events) EXPECT_EQ(count, 1) << project;
    EXPECT_EQ(tray->state(), QProcess::Running);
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
