// Whose processes a scan offers, and which /proc it may trust: real processes of this test's
// own PID namespace, one of them another user's, and namespaces nested below it.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "StrayProcess.h"
#include "Users.h"
#include "vorlent/Kill.h"
#include "vorlent/ProcNamespace.h"
#include "vorlent/ProcReader.h"
#include "vorlent/ProcessSource.h"
#include "vorlent/ScanRules.h"
#include "vorlent/ScanRun.h"

namespace vorlent {
namespace {

using testing::StrayOptions;
using testing::StrayProcess;

constexpr uid_t nobody = 65534;

bool listed(const std::vector<ProcessItem>& items, Pid pid) {
    return std::any_of(items.begin(), items.end(), [&](const auto& i) { return i.pid == pid; });
}

StrayProcess pytest(const std::string& test, std::optional<uid_t> user = std::nullopt) {
    StrayOptions options;
    options.argv = {"python", "-m", "pytest", test};
    options.cwd = "/";
    options.user = user;
    return StrayProcess::start(options);
}

class Ownership : public ::testing::TestWithParam<ProcessSource::Kind> {};

// Root included: another user's quiet test runner is theirs, not a candidate, unless a
// container owns it (it is then stopped through Docker).
TEST_P(Ownership, OnlyTheCallersOwnProcessesAreCandidates) {
    if (!vorlent::testing::canActAsNobody()) GTEST_SKIP() << vorlent::testing::cannotActAsNobody;
    auto own = pytest("tests/own");
    auto theirs = pytest("tests/theirs", nobody);
    auto contained = pytest("tests/contained", nobody);
    ASSERT_EQ(ProcReader::identity(theirs.pid())->realUid, nobody);

    const auto source = makeProcessSource(GetParam());
    const auto context = source->scanContext(ScanRules::PidSet{contained.pid()});
    const auto listing = source->readListing();
    ASSERT_FALSE(listing.failed()) << listing.error;
    const auto items = ScanRules::enumerate(listing.value, {.elapsedThreshold = 0}, context);
    EXPECT_TRUE(listed(items, own.pid()));
    EXPECT_FALSE(listed(items, theirs.pid()));
    EXPECT_TRUE(listed(items, contained.pid()));

    EXPECT_TRUE(context.facts(own.pid(), ProcReader::startTime(own.pid()))->ownedByCaller);
    EXPECT_FALSE(context.facts(theirs.pid(), ProcReader::startTime(theirs.pid()))->ownedByCaller);
}

INSTANTIATE_TEST_SUITE_P(Sources, Ownership,
                         ::testing::Values(ProcessSource::Kind::builtIn,
                                           ProcessSource::Kind::external),
                         [](const auto& info) {
                             return info.param == ProcessSource::Kind::builtIn ? "builtIn"
                                                                               : "external";
                         });

TEST(ProcNamespace, DepthComesFromTheNSpidLine) {
    struct Case {
        const char* status;
        std::optional<int> depth;
    };
    const Case cases[] = {
        {"Name:\tsleep\nNSpid:\t42\nNSpgid:\t42\n", 0},
        {"Name:\tnginx\nNSpid:\t4242\t1\n", 1},
        {"NSpid:\t9\t7\t1\n", 2},
        {"Name:\told-kernel\nPid:\t9\n", std::nullopt},
        {"NSpid:\t\n", std::nullopt},
        {"XNSpid:\t9\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProcNamespace::depthFromStatus(c.status), c.depth) << c.status;
    EXPECT_EQ(ProcNamespace::depthBelowOurs(::getpid()), 0);
}

// What a process in a new PID namespace sees through the /proc it inherited (no fresh mount),
// with a process of its own under the target's PID number, as an unrelated process may well
// be: bit 0 set when /proc was judged foreign, bit 1 when that process outlived the kill,
// bit 2 when the system's enumeration failed with the reason.
int nestedWithoutFreshProc(const ProcessItem& target) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Earlier tests may leave SIGCHLD ignored, which would reap the victim unseen.
        ::signal(SIGCHLD, SIG_DFL);
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(100);
        const pid_t inner = ::fork();  // the first process of the new namespace
        if (inner == 0) {
            pid_t victim = -1;
            while (victim < 0) {
                const pid_t next = ::fork();
                if (next == 0) {
                    ::pause();
                    ::_exit(0);
                }
                if (next < 0 || next > target.pid) ::_exit(103);
                if (next == target.pid) {
                    victim = next;
                } else {
                    ::kill(next, SIGKILL);
                    ::waitpid(next, nullptr, 0);
                }
            }
            int bits = ProcNamespace::foreignProcReason() ? 1 : 0;
            // The scan the tray and the CLI run fails with the reason, as a scan failure.
            const auto source = makeProcessSource(ProcessSource::Kind::builtIn);
            const auto scan = ScanRun::enumerateSystem(*source, ScanRun::Inputs{}, {});
            if (scan.failure &&
                scan.failure->starts_with("/proc belongs to another PID namespace") &&
                scan.items.empty())
                bits |= 4;
            Kill::killAll({target}, {});
            if (::waitpid(victim, nullptr, WNOHANG) == 0) bits |= 2;
            ::kill(victim, SIGKILL);
            ::waitpid(victim, nullptr, 0);
            ::_exit(bits);
        }
        int status = 0;
        ::waitpid(inner, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 101);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

// After `unshare --pid` without a fresh /proc, the PIDs /proc shows are the outer
// namespace's: a stray's PID there names nothing, or something else, here. Nothing is
// signalled; the same kill from this namespace ends the stray.
TEST(ProcNamespace, AProcOfAnotherNamespaceRefusesEveryKill) {
    EXPECT_EQ(ProcNamespace::foreignProcReason(), std::nullopt);
    auto stray = pytest("tests/nested");
    ProcessItem item;
    item.pid = stray.pid();
    item.kind = ProcessKind::pytest;
    item.command = "python -m pytest tests/nested";
    item.startTime = ProcReader::startTime(stray.pid());
    item.executable =
        std::filesystem::read_symlink("/proc/" + std::to_string(stray.pid()) + "/exe");

    const int seen = nestedWithoutFreshProc(item);
    if (seen == 100) GTEST_SKIP() << "no PID namespace can be made here";
    ASSERT_NE(seen, 103) << "the stray's PID is too large to be taken in the nested namespace";
    EXPECT_EQ(seen, 7) << "bit 0: judged foreign, bit 1: the unrelated process lives, bit 2: "
                          "the scan failed";
    EXPECT_TRUE(StrayProcess::isAlive(stray.pid()));

    EXPECT_EQ(Kill::killAll({item}, {}).front().outcome, Kill::KillOutcome::confirmed);
    EXPECT_FALSE(StrayProcess::isAlive(stray.pid()));
}

}  // namespace
}  // namespace vorlent
