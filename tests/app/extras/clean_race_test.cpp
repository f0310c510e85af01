// The tray's CleanSafeStrays and a `vorlent clean` at the same moment, over the same strays,
// with real processes on a private session bus: each process is ended and logged once, the
// command exits 0 and the tray's answer counts every process its fresh scan found as cleaned
// (those the command had ended before that scan are no longer there to count).
//
// Both clean every safe stray they can see, so the binary runs in a PID namespace of its own
// (see TrayBus.h), where the stand-ins are the only strays.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <filesystem>
#include <string>
#include <vector>

#include "StrayProcess.h"
#include "TrayBus.h"
#include "vorlent/CleanLogFile.h"

namespace fs = std::filesystem;
using vorlent::testing::eventually;
using vorlent::testing::StrayProcess;

namespace {

using CleanRace = vorlent::testing::TrayBusTest;

TEST_F(CleanRace, TrayAndCommandCleanTheSameStraysOnceBetweenThem) {
    std::vector<StrayProcess> runners;
    std::vector<pid_t> pids;
    for (int i = 0; i < 6; ++i) {
        // A third ignore SIGTERM: these take the grace period and SIGKILL.
        runners.push_back(pytest("race" + std::to_string(i), root / "work", i % 3 == 0));
        pids.push_back(runners.back().pid());
    }
    letAge();

    startTray();
    ASSERT_TRUE(waitForOwner()) << "the tray took no name";
    EXPECT_EQ(call("ScanNow"), "Rescanning for strays.");
    ASSERT_TRUE(eventually([&] { return listsAll(pids); })) << "the tray never listed the strays";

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
    const QString said = answer.arguments().value(0).toString();
    const auto match = QRegularExpression("^Cleaned ([1-6]) of ([1-6])\\.$").match(said);
    EXPECT_TRUE(match.hasMatch()) << qPrintable(said);
    EXPECT_EQ(match.captured(1), match.captured(2)) << qPrintable(said);
    for (pid_t pid : pids) EXPECT_FALSE(StrayProcess::isAlive(pid)) << pid;

    // The command logs as it exits; the tray records on its main thread once the kill reported.
    const auto log = cleanLogPath();
    EXPECT_TRUE(eventually(
        [&] { return vorlent::CleanLogFile::load(log, 1000).size() >= pids.size(); }, 10));
    // Nothing more should come: both writers have reported, and a second record of a stray
    // would follow its first within moments. A short look for one.
    QThread::msleep(300);
    EXPECT_EQ(vorlent::CleanLogFile::load(log, 1000).size(), pids.size()) << qPrintable(out);
    EXPECT_TRUE(fs::is_empty(root / "runtime" / "vorlent")) << "claim files are removed";
}

}  // namespace

int main(int argc, char** argv) {
    return vorlent::testing::runTrayBusTests(argc, argv);
}
