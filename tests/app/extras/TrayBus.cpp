/*
 * Runs trays against a throwaway bus and folder tree, and gives tests the calls to drive them.
 * runTrayBusTests settles isolation before any test starts, and SetUp skips on its result.
 * Otherwise open builds the root, the daemon and the connection in that order, since each needs
 * the one before. The environment given to each tray points at the same root that preferences and
 * cleanLogPath read, so both sides see the same files. Tests start strays, let them age, then ask
 * the tray over the bus; close undoes it all.
 */
#include "TrayBus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QThread>
#include <chrono>
#include <fstream>

#include "PidNamespace.h"

namespace fs = std::filesystem;

namespace vorlent::testing {
namespace {

// Set once by runTrayBusTests before the tests run, then only read by SetUp.
bool isolated = false;
std::string skipReason;
// Qt keeps bus connections by name for the whole process, so each open takes a new one: traybus-1,
// then traybus-2.
int connections = 0;

}  // namespace

bool eventually(const std::function<bool()>& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // Lets objects this process serves on the bus answer the tray while a test waits.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (condition()) return true;
        QThread::msleep(30);
    }
    // One more look, because the condition may have come true during the last sleep.
    return condition();
}

int runTrayBusTests(int argc, char** argv) {
    // Comes before Qt and GoogleTest take their own options out of argv, so a re-executed binary
    // still gets them.
    const auto isolation = isolateInPidNamespace(argc, argv);
    isolated = isolation.isolated;
    skipReason = isolation.skipReason.empty() ? "not in a PID namespace" : isolation.skipReason;
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

std::string TrayBus::open(const std::string& rootPrefix) {
    std::string pattern = rootPrefix + "-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern then holds the real path. On failure root
    // stays empty and close removes nothing.
    if (!::mkdtemp(pattern.data())) return "cannot make " + pattern;
    root = pattern;
    for (const char* sub : {"home", "config", "data", "runtime", "work"})
        fs::create_directories(root / sub);
    ::chmod((root / "runtime").c_str(), 0700);
    // Strays a second old already count as old, so they land in the safe bucket.
    preferences().setDouble("elapsedThreshold", 1);

    const fs::path config = root / "bus.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it.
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
    if (!bus.waitForReadyRead(10000)) return "dbus-daemon did not start";
    // The daemon prints its address as one line; trimming drops the newline, which would spoil the
    // address.
    address = QString::fromUtf8(bus.readLine()).trimmed();
    connectionName = QStringLiteral("traybus-%1").arg(++connections);
    connection =
        std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, connectionName));
    if (!connection->isConnected()) return connection->lastError().message().toStdString();
    return {};
}

void TrayBus::close() {
    for (auto& tray : trays) {
        if (tray->state() == QProcess::NotRunning) continue;
        tray->terminate();
        if (!tray->waitForFinished(5000)) tray->kill();
        tray->waitForFinished(2000);
    }
    trays.clear();
    if (connection) {
        // Qt closes a connection only when no QDBusConnection refers to it any more, so the handle
        // goes before the name.
        connection.reset();
        QDBusConnection::disconnectFromBus(connectionName);
    }
    if (bus.state() != QProcess::NotRunning) {
        bus.kill();
        bus.waitForFinished(2000);
    }
    // The error code keeps a failed removal from throwing, as close also runs in the destructor.
    // After TearDown that second run finds everything empty and does nothing.
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
    root.clear();
}

PreferencesFile TrayBus::preferences() const {
    return PreferencesFile(root / "config" / "Vorlent" / "preferences.json");
}

fs::path TrayBus::cleanLogPath() const {
    return root / "data" / "Vorlent" / "clean-log.json";
}

QProcessEnvironment TrayBus::environment() const {
    // Starts from the caller's environment, so PATH and the like remain, then overrides what would
    // lead to the user's own session.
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

QProcess* TrayBus::launchTray(const QStringList& arguments) {
    auto tray = std::make_unique<QProcess>();
    tray->setProcessEnvironment(environment());
    tray->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tray->setProgram(VORLENT_TRAY);
    tray->setArguments(arguments);
    tray->start();
    tray->waitForStarted(5000);
    // The vector owns the process through a pointer, so the returned address stays valid when more
    // trays are added, until close.
    trays.push_back(std::move(tray));
    return trays.back().get();
}

QString TrayBus::owner() const {
    const auto reply = connection->interface()->serviceOwner(trayService);
    return reply.isValid() ? reply.value() : QString();
}

bool TrayBus::waitForOwner(double seconds) const {
    return eventually([&] { return !owner().isEmpty(); }, seconds);
}

QDBusMessage TrayBus::method(const char* name) const {
    return QDBusMessage::createMethodCall(trayService, trayObjectPath, trayService,
                                          QString::fromLatin1(name));
}

QDBusMessage TrayBus::ask(const char* name, int timeoutMs) const {
    // Block waits without running this process's event loop. Tests that must serve the bus
    // meanwhile use asyncCall with eventually.
    return connection->call(method(name), QDBus::Block, timeoutMs);
}

nlohmann::json strayList(const QString& answer) {
    // With exceptions off, bad text parses to a discarded value, which is no array; an object such
    // as {"a":1} also becomes an empty list.
    auto list = nlohmann::json::parse(answer.toStdString(), nullptr, false);
    return list.is_array() ? list : nlohmann::json::array();
}

StrayProcess quietPytest(const std::string& name, const fs::path& folder, bool ignoreTerm) {
    fs::create_directories(folder);
    StrayOptions options;
    options.argv = {"python3", "-m", "pytest", "tests/" + name};
    options.cwd = folder.string();
    options.parent = StrayOptions::Parent::init;
    options.ignoreTerm = ignoreTerm;
    return StrayProcess::start(options);
}

void TrayBusTest::SetUp() {
    // The skip returns before open, so TearDown then closes a bus that never started, which is
    // harmless.
    if (!isolated) GTEST_SKIP() << skipReason;
    const std::string why = open("/tmp/vorlent-traybus");
    ASSERT_TRUE(why.empty()) << why;
}

void TrayBusTest::TearDown() {
    close();
}

QProcess* TrayBusTest::startTray(const QStringList& arguments) {
    QProcess* tray = launchTray(arguments);
    // An ASSERT cannot be used in a function that returns a value, so the test goes on with a
    // stopped process.
    EXPECT_NE(tray->state(), QProcess::NotRunning) << "the tray did not start";
    return tray;
}

QString TrayBusTest::call(const char* name) const {
    const QDBusMessage reply = ask(name);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
        << name << ": " << qPrintable(reply.errorMessage());
    return reply.arguments().isEmpty() ? QString() : reply.arguments().first().toString();
}

nlohmann::json TrayBusTest::strays() const {
    return strayList(call("Strays"));
}

std::optional<nlohmann::json> TrayBusTest::entry(const nlohmann::json& list, pid_t pid) {
    // Returns a copy, so the result outlives a temporary list. An entry without a pid counts as 0,
    // which matches no real stray.
    for (const auto& e : list)
        if (e.is_object() && e.value("pid", 0) == pid) return e;
    return std::nullopt;
}

bool TrayBusTest::listsAll(const std::vector<pid_t>& pids) const {
    // Asks once and checks every pid against that one answer, so they must all be listed at the
    // same time.
    const auto list = strays();
    for (pid_t pid : pids)
        if (!entry(list, pid)) return false;
    return true;
}

StrayProcess TrayBusTest::pytest(const std::string& name, const fs::path& folder, bool ignoreTerm) {
    StrayProcess stray = quietPytest(name, folder, ignoreTerm);
    for (pid_t pid : stray.pids()) started.push_back(pid);
    return stray;
}

void TrayBusTest::letAge() const {
    // Call it after the last pytest(), since later strays are not waited for. A failure here
    // leaves only this function; the calling test continues.
    ASSERT_TRUE(StrayProcess::waitUntilOld(started)) << "the strays did not turn a second old";
}

}  // namespace vorlent::testing
