// Real vorlent-tray processes on a private session bus: the single-instance hand-over, URLs
// given to the first and to later launches, and the automation methods after real cleans of
// stand-in strays. A fake notification server on the same bus records what the tray posts.
// The binary runs in a PID namespace of its own (see TrayBus.h).
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStringList>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "StrayProcess.h"
#include "TrayBus.h"
#include "vorlent/CleanLogFile.h"

using vorlent::testing::eventually;
using vorlent::testing::StrayProcess;

namespace {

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

class TraySession : public vorlent::testing::TrayBusTest {
  protected:
    void SetUp() override {
        TrayBusTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::filesystem::create_directories(root / "protected");
        ASSERT_TRUE(
            connection->registerVirtualObject("/org/freedesktop/Notifications", &notifications));
        ASSERT_TRUE(connection->registerService("org.freedesktop.Notifications"));
    }

    // The clean-result notifications posted so far (the tray may post others, such as a
    // note that no tray host is there).
    QStringList cleanResults() const {
        QStringList out;
        for (const auto& n : notifications.posted)
            if (n.summary.startsWith("Cleaned ") || n.summary == "Nothing to clean")
                out << n.summary;
        return out;
    }

    FakeNotificationServer notifications;
};

TEST_F(TraySession, LaterLaunchesHandTheirURLsAndRequestsToTheRunningInstance) {
    QProcess* first = startTray({});
    ASSERT_TRUE(waitForOwner()) << "the first tray took no name";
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
    // The clean URL comes while the first scans are in flight: it waits for a scan of its own
    // and cleans what that finds.
    startTray({"vorlent://scan", "vorlent://clean", "vorlent://unknown", "https://scan"});
    ASSERT_TRUE(waitForOwner());
    EXPECT_TRUE(eventually([&] { return cleanResults() == QStringList{"Cleaned 1 of 1"}; }))
        << qPrintable(cleanResults().join(", "));
    EXPECT_TRUE(StrayProcess::waitForExit(stray.pid(), 15));
}

// Right after start, before the first scan has published: each answer is about the strays
// that run, never an empty picture of a scan that did not happen yet.
TEST_F(TraySession, RightAfterStartStraysAndCleanSafeStraysAnswerFromARealScan) {
    StrayProcess a = pytest("early-a", root / "work");
    StrayProcess b = pytest("early-b", root / "work", /*ignoreTerm=*/true);
    letAge();
    startTray({});
    ASSERT_TRUE(waitForOwner());
    QDBusPendingCall list = connection->asyncCall(method("Strays"), 30000);
    QDBusPendingCall clean = connection->asyncCall(method("CleanSafeStrays"), 30000);
    ASSERT_TRUE(eventually([&] { return list.isFinished() && clean.isFinished(); }, 30));
    const auto listed = nlohmann::json::parse(
        list.reply().arguments().value(0).toString().toStdString(), nullptr, false);
    EXPECT_TRUE(entry(listed, a.pid()) && entry(listed, b.pid()))
        << "Strays() answered before any scan: " << listed.dump();
    EXPECT_EQ(clean.reply().arguments().value(0).toString(), "Cleaned 2 of 2.");
    EXPECT_TRUE(StrayProcess::waitForExit(a.pid(), 10));
    EXPECT_TRUE(StrayProcess::waitForExit(b.pid(), 10));
}

// Two cleans at once: the second waits for the first and answers with what happened, not
// "No unprotected safe-to-clean processes." while the first is still ending them. Between
// them, each process is ended and logged once, with one write of the log.
TEST_F(TraySession, TwoCleansAtOnceBothAnswerWithTheRealOutcome) {
    std::vector<StrayProcess> list;
    std::vector<pid_t> pids;
    for (int i = 0; i < 12; ++i) {
        // A third ignore SIGTERM: the first clean runs through a grace period.
        list.push_back(pytest("twice" + std::to_string(i), root / "work", i % 3 == 0));
        pids.push_back(list.back().pid());
    }
    letAge();
    startTray({});
    ASSERT_TRUE(waitForOwner());
    ASSERT_TRUE(eventually([&] { return listsAll(pids); }));
    const auto folder = cleanLogPath().parent_path();
    std::filesystem::create_directories(folder);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO), 0);

    QDBusPendingCall first = connection->asyncCall(method("CleanSafeStrays"), 30000);
    QDBusPendingCall second = connection->asyncCall(method("CleanSafeStrays"), 30000);
    ASSERT_TRUE(eventually([&] { return first.isFinished() && second.isFinished(); }, 30));
    EXPECT_EQ(first.reply().arguments().value(0).toString(), "Cleaned 12 of 12.");
    EXPECT_EQ(second.reply().arguments().value(0).toString(), "Cleaned 12 of 12.");
    for (pid_t pid : pids) EXPECT_TRUE(StrayProcess::waitForExit(pid, 10)) << pid;
    EXPECT_EQ(vorlent::CleanLogFile::load(cleanLogPath(), 1000).size(), pids.size());

    // Each write renames a finished file into place.
    int writes = 0;
    alignas(inotify_event) char buffer[16 * 1024];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            if (e->len && cleanLogPath().filename() == e->name) ++writes;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    ::close(watch);
    EXPECT_EQ(writes, 1) << "one clean, one write of the log";
}

TEST_F(TraySession, AutomationMethodsAnswerWithTheDialogTextsAfterARealClean) {
    preferences().setStringList("protectedProjects", {(root / "protected").string()});
    StrayProcess plain = pytest("plain", root / "work");
    StrayProcess stubborn = pytest("stubborn", root / "work", /*ignoreTerm=*/true);
    StrayProcess kept = pytest("kept", root / "protected");
    letAge();

    startTray({});
    ASSERT_TRUE(waitForOwner());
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

    const auto events = vorlent::CleanLogFile::load(cleanLogPath(), 1000);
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
    return vorlent::testing::runTrayBusTests(argc, argv);
}
