#pragma once
// Real vorlent-tray processes on a private session bus, for the tests that drive the tray the
// way a desktop and scripts do: a dbus-daemon of the test's own, the tray's folders in a
// temporary root, calls to its automation interface, and quiet stand-in strays for it to clean.
//
// The trays clean every safe stray they can see, so these binaries run in a PID namespace of
// their own (runTrayBusTests re-executes the binary under unshare): there the stand-ins are the
// only strays, and orphans are re-parented to the binary's own init, which reaps them.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "StrayProcess.h"
#include "vorlent/PreferencesFile.h"

namespace vorlent::testing {

inline const QString trayService = QStringLiteral("org.vorlent.Vorlent");
inline const QString trayObjectPath = QStringLiteral("/org/vorlent/Vorlent");

// Polls condition, running this process's event loop in between, until it holds or the time
// is up; answers the last look.
bool eventually(const std::function<bool()>& condition, double seconds = 15);

// main() of these binaries: isolates them in a PID namespace, then runs the tests under a
// QCoreApplication. Outside a namespace (where one cannot be made) every TrayBusTest skips.
int runTrayBusTests(int argc, char** argv);

// A dbus-daemon of its own with the tray's folders in a temporary root, and the trays started
// on it: what the bus tests and the tray benchmarks share. No test framework in here, so that
// a benchmark reports its own failures.
class TrayBus {
  public:
    TrayBus() = default;
    TrayBus(const TrayBus&) = delete;
    TrayBus& operator=(const TrayBus&) = delete;
    ~TrayBus() { close(); }

    // Makes a root below rootPrefix ("/tmp/name" becomes "/tmp/name-XXXXXX") with home,
    // config, data, runtime and work folders, preferences in which a second-old stray is
    // already old (safe to clean), a dbus-daemon listening in the root and a connection to it.
    // Answers why it could not, or an empty text.
    std::string open(const std::string& rootPrefix);
    // Ends the trays (SIGTERM, then SIGKILL), the connection and the bus; removes the root.
    void close();

    PreferencesFile preferences() const;
    std::filesystem::path cleanLogPath() const;

    // The environment every Vorlent on this bus runs in: the root's folders, the private bus,
    // no display.
    QProcessEnvironment environment() const;

    // Starts a tray with these arguments (not running when it could not start); it is ended
    // at close.
    QProcess* launchTray(const QStringList& arguments = {});

    // The unique name owning the tray's service, or empty.
    QString owner() const;
    bool waitForOwner(double seconds = 15) const;

    QDBusMessage method(const char* name) const;
    // Calls a method of the running tray and waits for its answer (or error).
    QDBusMessage ask(const char* name, int timeoutMs = 30000) const;

    std::filesystem::path root;
    QProcess bus;
    QString address;
    QString connectionName;
    std::unique_ptr<QDBusConnection> connection;
    std::vector<std::unique_ptr<QProcess>> trays;
};

// The Strays answer as a list: an array, empty when the text is no valid list.
nlohmann::json strayList(const QString& answer);

// A quiet test runner in folder (made if missing): no terminal, orphaned, and (a second or so
// later) old: safe to clean.
StrayProcess quietPytest(const std::string& name, const std::filesystem::path& folder,
                         bool ignoreTerm = false);

class TrayBusTest : public ::testing::Test, public TrayBus {
  protected:
    // TrayBus::open with a fresh root, failing the test when it cannot. Skips outside a PID
    // namespace.
    void SetUp() override;
    void TearDown() override;

    // Starts a tray with these arguments, expecting it to start; it is ended at TearDown.
    QProcess* startTray(const QStringList& arguments = {});

    // Calls a method of the running tray (expecting an answer) and returns its string answer.
    QString call(const char* name) const;
    // What the tray lists (the Strays method): an array, empty when it gave no valid list.
    nlohmann::json strays() const;
    static std::optional<nlohmann::json> entry(const nlohmann::json& list, pid_t pid);
    bool listsAll(const std::vector<pid_t>& pids) const;

    // A quiet test runner in folder (made if missing): no terminal, orphaned, and (after
    // letAge) old: safe to clean.
    StrayProcess pytest(const std::string& name, const std::filesystem::path& folder,
                        bool ignoreTerm = false);
    // Waits until every stray pytest() started and still running is a second old by its own
    // start time, so that it counts as old (a listing counts whole seconds).
    void letAge() const;

    std::vector<pid_t> started;  // what pytest() started, for letAge
};

}  // namespace vorlent::testing
