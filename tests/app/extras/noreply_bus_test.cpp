// ScanNow and CleanSafeStrays sent the ways scripts send them without waiting for an answer:
// `dbus-send` without --print-reply (a signal) and `dbus-send --type=method_call` without
// --print-reply (a call flagged NO_REPLY_EXPECTED). Both must act like the answered calls, and
// many of them at once still end each stray once.
//
// Real vorlent-tray processes on a private session bus clean every safe stray they can see, so
// the binary runs in a PID namespace of its own (see TrayBus.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "StrayProcess.h"
#include "TrayBus.h"
#include "vorlent/CleanLogFile.h"
#include "vorlent/Kill.h"

using vorlent::testing::eventually;
using vorlent::testing::StrayProcess;
using vorlent::testing::trayObjectPath;
using vorlent::testing::trayService;

namespace {

// How long each wait for the tray may take.
constexpr double patience = 20;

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

class UnansweredRequests : public vorlent::testing::TrayBusTest {
  protected:
    void SetUp() override {
        if (::access("/usr/bin/dbus-send", X_OK) != 0) GTEST_SKIP() << "no dbus-send";
        TrayBusTest::SetUp();
    }

    void startNamedTray() {
        tray = startTray();
        ASSERT_TRUE(waitForOwner(patience)) << "the tray took no name";
    }

    // Starts dbus-send for `member`, sent `how`; the caller waits for it.
    std::unique_ptr<QProcess> send(Unanswered how, const char* member) const {
        QStringList args{"--bus=" + address};
        if (how != Unanswered::broadcastSignal) args << "--dest=" + trayService;
        if (how == Unanswered::noReplyCall) args << "--type=method_call";
        args << trayObjectPath << trayService + "." + QString::fromLatin1(member);
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::ForwardedChannels);
        p->start("/usr/bin/dbus-send", args);
        return p;
    }

    static bool finishedWell(QProcess& p) {
        return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    }

    // A quiet test runner in its own project folder, so that its clean event names it.
    StrayProcess runner(const std::string& project, bool ignoreTerm = false) {
        return pytest(project, root / "work" / project, ignoreTerm);
    }

    static std::vector<pid_t> pidsOf(const std::vector<StrayProcess>& list) {
        std::vector<pid_t> out;
        for (const auto& stray : list) out.push_back(stray.pid());
        return out;
    }

    // Clean events per project label.
    std::map<std::string, int> eventsByProject() const {
        std::map<std::string, int> out;
        for (const auto& e : vorlent::CleanLogFile::load(cleanLogPath(), 10000))
            ++out[e.projectLabel];
        return out;
    }

    QProcess* tray = nullptr;
};

TEST_F(UnansweredRequests, ScanNowAndCleanSafeStraysActWithoutBeingAnswered) {
    startNamedTray();
    int round = 0;
    std::vector<pid_t> earlier;
    for (Unanswered how :
         {Unanswered::broadcastSignal, Unanswered::addressedSignal, Unanswered::noReplyCall}) {
        SCOPED_TRACE(describe(how));
        // The last clean's own rescan has published once the strays it ended are gone from
        // the list; after that only a request scans (the timer is two minutes away).
        ASSERT_TRUE(eventually(
            [&] {
                const auto listed = strays();
                return std::none_of(earlier.begin(), earlier.end(),
                                    [&](pid_t pid) { return entry(listed, pid).has_value(); });
            },
            patience));
        const std::string project = "round" + std::to_string(++round);
        std::vector<StrayProcess> list;
        list.push_back(runner(project + "-a"));
        list.push_back(runner(project + "-b", /*ignoreTerm=*/true));
        letAge();  // old enough to be safe

        for (pid_t pid : pidsOf(list)) earlier.push_back(pid);
        // Only this request can list them.
        ASSERT_TRUE(finishedWell(*send(how, "ScanNow")));
        ASSERT_TRUE(eventually([&] { return listsAll(pidsOf(list)); }, patience))
            << "ScanNow did nothing";

        ASSERT_TRUE(finishedWell(*send(how, "CleanSafeStrays")));
        for (const auto& stray : list)
            EXPECT_TRUE(StrayProcess::waitForExit(stray.pid(), 20))
                << "CleanSafeStrays did not end " << stray.pid();
        EXPECT_TRUE(eventually(
            [&] {
                const auto events = eventsByProject();
                return events.count(project + "-a") && events.count(project + "-b");
            },
            patience))
            << "the clean was not logged";
    }
    EXPECT_EQ(tray->state(), QProcess::Running);
}

TEST_F(UnansweredRequests, ManyOverlappingRequestsEndEachStrayOnce) {
    // A fifth ignore SIGTERM, so cleans stay in flight through a grace period while more
    // requests arrive.
    constexpr int strayCount = 20;
    std::vector<StrayProcess> list;
    for (int i = 0; i < strayCount; ++i)
        list.push_back(runner("p" + std::to_string(i), /*ignoreTerm=*/i % 5 == 0));
    letAge();
    startNamedTray();
    ASSERT_TRUE(finishedWell(*send(Unanswered::noReplyCall, "ScanNow")));
    ASSERT_TRUE(eventually([&] { return listsAll(pidsOf(list)); }, patience));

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
    const QDBusMessage last = connection->call(method("CleanSafeStrays"), QDBus::Block, 30000);
    EXPECT_EQ(last.type(), QDBusMessage::ReplyMessage);
    const auto settle =
        std::chrono::milliseconds(static_cast<int>((vorlent::Kill::gracePeriod + 1.5) * 1000));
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

}  // namespace

int main(int argc, char** argv) {
    return vorlent::testing::runTrayBusTests(argc, argv);
}
