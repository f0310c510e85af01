// Real vorlent-tray processes on a private session bus: the single-instance hand-over, URLs
// given to the first and to later launches, and the automation methods after real cleans of
// stand-in strays. A fake notification server on the same bus records what the tray posts.
//
// The trays clean every safe stray they can see, so the whole binary runs in a PID namespace
// of its own (it re-executes itself under unshare): there the stand-ins are the only strays,
// and orphans are re-parented to this binary's own init, which reaps them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PidNamespace.h"
#include "StrayProcess.h"
#include "vorlent/CleanLogFile.h"
#include "vorlent/PreferencesFile.h"

namespace fs = std::filesystem;
using vorlent::testing::StrayOptions;
using vorlent::testing::StrayProcess;

namespace {

bool isolated = false;
std::string skipReason;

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

// org.freedesktop.Notifications, enough of it for the tray: who it is, what it can, Notify.
class FakeNotificationServer : public QDBusVirtualObject {
  public:
    struct Posted {
        QString summary;
        QString body;
    };
    std::vector<Posted> posted;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        QDBusMessage reply;
        if (member == "GetServerInformation") {
            reply = message.createReply(QVariantList{"fake", "vorlent-tests", "1", "1.2"});
        } else if (member == "GetCapabilities") {
            reply = message.createReply(QVariantList{QStringList{"body"}});
        } else if (member == "Notify" && message.arguments().size() >= 5) {
            posted.push_back(
                {message.arguments()[3].toString(), message.arguments()[4].toString()});
            reply = message.createReply(QVariantList{uint(posted.size())});
        } else {
            return false;
        }
        connection.send(reply);
        return true;
    }
};

class TraySession : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!isolated) GTEST_SKIP() << skipReason;
        char pattern[] = "/tmp/vorlent-bus-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        for (const char* sub : {"home", "config", "data", "runtime", "work", "protected"})
            fs::create_directories(root / sub);
        ::chmod((root / "runtime").c_str(), 0700);
        // Strays a second old already count as old, so they land in the safe bucket.
        preferences().setDouble("elapsedThreshold", 1);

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
        connectionName = QStringLiteral("test-%1").arg(++connections);
        connection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address, connectionName));
        ASSERT_TRUE(connection->isConnected()) << qPrintable(connection->lastError().message());
        ASSERT_TRUE(
            connection->registerVirtualObject("/org/freedesktop/Notifications", &notifications));
        ASSERT_TRUE(connection->registerService("org.freedesktop.Notifications"));
    }

    void TearDown() override {
        for (auto& tray : trays) {
            if (tray->state() == QProcess::NotRunning) continue;
            tray->terminate();
            if (!tray->waitForFinished(5000)) tray->kill();
            tray->waitForFinished(2000);
        }
        trays.clear();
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

    vorlent::PreferencesFile preferences() const {
        return vorlent::PreferencesFile(root / "config" / "Vorlent" / "preferences.json");
    }

    QProcess* startTray(const QStringList& arguments) {
        auto tray = std::make_unique<QProcess>();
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
        tray->setArguments(arguments);
        tray->start();
        EXPECT_TRUE(tray->waitForStarted(5000));
        trays.push_back(std::move(tray));
        return trays.back().get();
    }

    QString owner() const {
        const auto reply = connection->interface()->serviceOwner(service);
        return reply.isValid() ? reply.value() : QString();
    }

    QDBusMessage method(const char* name) const {
        return QDBusMessage::createMethodCall(service, objectPath, service,
                                              QString::fromLatin1(name));
    }

    // Calls a method of the running tray and returns its string answer.
    QString call(const char* name) const {
        const QDBusMessage reply = connection->call(method(name), QDBus::Block, 30000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << name << ": " << qPrintable(reply.errorMessage());
        return reply.arguments().isEmpty() ? QString() : reply.arguments().first().toString();
    }

    nlohmann::json strays() const { return nlohmann::json::parse(call("Strays").toStdString()); }

    static std::optional<nlohmann::json> entry(const nlohmann::json& list, pid_t pid) {
        for (const auto& e : list)
            if (e.value("pid", 0) == pid) return e;
        return std::nullopt;
    }

    // A quiet test runner: no terminal, orphaned, and (after a second) old: safe to clean.
    StrayProcess pytest(const std::string& name, const fs::path& folder, bool ignoreTerm = false) {
        StrayOptions options;
        options.argv = {"python3", "-m", "pytest", "tests/" + name};
        options.cwd = folder.string();
        options.parent = StrayOptions::Parent::init;
        options.ignoreTerm = ignoreTerm;
        return StrayProcess::start(options);
    }

    static void letAge() { QThread::msleep(1300); }

    // The clean-result notifications posted so far (the tray may post others, such as a
    // note that no tray host is there).
    QStringList cleanResults() const {
        QStringList out;
        for (const auto& n : notifications.posted)
            if (n.summary.startsWith("Cleaned ") || n.summary == "Nothing to clean")
                out << n.summary;
        return out;
    }

    fs::path root;
    QProcess bus;
    QString address;
    QString connectionName;
    std::unique_ptr<QDBusConnection> connection;
    FakeNotificationServer notifications;
    std::vector<std::unique_ptr<QProcess>> trays;
    static inline int connections = 0;
};

TEST_F(TraySession, LaterLaunchesHandTheirURLsAndRequestsToTheRunningInstance) {
    QProcess* first = startTray({});
    ASSERT_TRUE(eventually([&] { return !owner().isEmpty(); })) << "the first tray took no name";
    const QString firstOwner = owner();

    StrayProcess stray = pytest("handover", root / "work");
    letAge();
    EXPECT_EQ(call("ScanNow"), "Rescanning for strays.");
    ASSERT_TRUE(eventually([&] { return entry(strays(), stray.pid()).has_value(); }));

    // A second launch with a URL, as the desktop's "Clean Safe Strays" action runs it.
    QProcess* second = startTray({"vorlent://clean"});
    ASSERT_TRUE(second->waitForFinished(15000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_TRUE(StrayProcess::waitForExit(stray.pid(), 15))
        << "the forwarded clean URL ended nothing";
    EXPECT_TRUE(eventually([&] { return cleanResults().contains("Cleaned 1 of 1"); }))
        << qPrintable(cleanResults().join(", "));

    // Plain, --show and --settings launches: each hands over and exits; one instance remains.
    for (const QStringList& args :
         {QStringList{}, QStringList{"--show"}, QStringList{"--settings"}}) {
        QProcess* later = startTray(args);
        ASSERT_TRUE(later->waitForFinished(15000)) << qPrintable(args.join(' '));
        EXPECT_EQ(later->exitCode(), 0) << qPrintable(args.join(' '));
    }
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_EQ(owner(), firstOwner);
}

TEST_F(TraySession, FirstInstanceHandlesItsOwnURLsInOrderOnceUp) {
    StrayProcess stray = pytest("first-url", root / "work");
    letAge();
    // No scan runs at start and the timer is two minutes away: only the URL can list the stray.
    // The clean URL comes while that scan is in flight, so there is nothing to clean yet.
    startTray({"vorlent://scan", "vorlent://clean", "vorlent://unknown", "https://scan"});
    ASSERT_TRUE(eventually([&] { return !owner().isEmpty(); }));
    EXPECT_TRUE(eventually([&] { return entry(strays(), stray.pid()).has_value(); }));
    EXPECT_TRUE(eventually([&] { return cleanResults() == QStringList{"Nothing to clean"}; }))
        << qPrintable(cleanResults().join(", "));
    EXPECT_TRUE(StrayProcess::isAlive(stray.pid()));
}

TEST_F(TraySession, AutomationMethodsAnswerWithTheDialogTextsAfterARealClean) {
    preferences().setStringList("protectedProjects", {(root / "protected").string()});
    StrayProcess plain = pytest("plain", root / "work");
    StrayProcess stubborn = pytest("stubborn", root / "work", /*ignoreTerm=*/true);
    StrayProcess kept = pytest("kept", root / "protected");
    letAge();

    startTray({});
    ASSERT_TRUE(eventually([&] { return !owner().isEmpty(); }));
    EXPECT_EQ(call("ScanNow"), "Rescanning for strays.");
    ASSERT_TRUE(eventually([&] {
        const auto list = strays();
        return entry(list, plain.pid()) && entry(list, stubborn.pid()) && entry(list, kept.pid());
    }));
    const auto list = strays();
    const nlohmann::json first = *entry(list, plain.pid());
    EXPECT_EQ(first["kind"], "pytest");
    EXPECT_EQ(first["label"], "pytest");
    EXPECT_EQ(first["bucket"], "safe");
    EXPECT_EQ(first["tier"], "easy");
    EXPECT_EQ(first["command"], "python3 -m pytest tests/plain");
    EXPECT_EQ(first["project"], "work");
    EXPECT_EQ(first["ports"], nlohmann::json::array());
    EXPECT_EQ(first["protected"], false);
    EXPECT_GE(first["elapsed"].get<double>(), 1.0);
    for (const char* key : {"cpu", "rssKB"}) EXPECT_TRUE(first[key].is_number()) << key;
    EXPECT_EQ((*entry(list, kept.pid()))["protected"], true);

    // The clean waits out the stubborn stray's grace period; the tray keeps answering meanwhile.
    QDBusPendingCall clean = connection->asyncCall(method("CleanSafeStrays"), 30000);
    EXPECT_FALSE(strays().empty());
    EXPECT_FALSE(clean.isFinished()) << "the clean answered before its grace period was over";
    clean.waitForFinished();
    const QDBusMessage answer = clean.reply();
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << qPrintable(answer.errorMessage());
    EXPECT_EQ(answer.arguments().value(0).toString(), "Cleaned 2 of 2.");
    // A kill is confirmed once its signal is sent; the process itself may take a moment
    // longer to go, the more so on a busy machine.
    EXPECT_TRUE(StrayProcess::waitForExit(plain.pid(), 10));
    EXPECT_TRUE(StrayProcess::waitForExit(stubborn.pid(), 10));
    EXPECT_TRUE(StrayProcess::isAlive(kept.pid()));

    const auto events =
        vorlent::CleanLogFile::load(root / "data" / "Vorlent" / "clean-log.json", 1000);
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.kind, "pytest");
        EXPECT_EQ(e.projectLabel, "work");
    }

    // Once the rescan after the clean has published, only the protected stray is left.
    ASSERT_TRUE(eventually([&] { return strays().size() == 1; }));
    EXPECT_EQ(call("CleanSafeStrays"), "No unprotected safe-to-clean processes.");
    EXPECT_TRUE(cleanResults().empty()) << "the action posts no notification of its own";
}

}  // namespace

int main(int argc, char** argv) {
    const auto isolation = vorlent::testing::isolateInPidNamespace(argc, argv);
    isolated = isolation.isolated;
    skipReason = isolation.skipReason.empty() ? "not in a PID namespace" : isolation.skipReason;
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
