// The built-in /proc reader: its pure pieces on fixed input, the recent-CPU tracker, and
// differential runs against procps and lsof over the same live processes, compared through
// the parsers that read both.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StrayProcess.h"
#include "TempDir.h"
#include "Users.h"
#include "vorlent/AncestryResolver.h"
#include "vorlent/CwdResolver.h"
#include "vorlent/Kill.h"
#include "vorlent/OpenFilesResolver.h"
#include "vorlent/Parsing.h"
#include "vorlent/PortRegistry.h"
#include "vorlent/ProcReader.h"
#include "vorlent/ProcessSource.h"
#include "vorlent/PsLsofSource.h"
#include "vorlent/ScanRules.h"
#include "vorlent/Shell.h"

namespace vorlent {
namespace {

using Kind = ProcessSource::Kind;
using testing::StrayOptions;
using testing::StrayProcess;
using testing::TempDir;

// ---------- pure pieces ----------

TEST(ProcReaderText, TtyNamesFromDeviceNumbers) {
    // tty_nr packs major << 8 | low byte of minor | high minor bits << 12.
    auto nr = [](unsigned major, unsigned minor) -> std::uint64_t {
        return (minor & 0xffu) | (major << 8) | ((minor & ~0xffu) << 12);
    };
    const std::vector<std::pair<std::uint64_t, std::optional<std::string>>> cases = {
        {0, "?"},
        {nr(136, 3), "pts/3"},
        {nr(136, 300), "pts/300"},  // minor beyond one byte
        {nr(137, 4), "pts/260"},    // the second pts major
        {nr(143, 255), "pts/2047"},
        {nr(4, 1), "tty1"},
        {nr(4, 63), "tty63"},
        {nr(4, 64), "ttyS0"},
        {nr(4, 70), "ttyS6"},
        {nr(5, 1), std::nullopt},  // the console: looked up in /dev
    };
    for (const auto& [ttyNr, name] : cases) EXPECT_EQ(ProcReader::ttyText(ttyNr), name) << ttyNr;
}

TEST(ProcReaderText, ArgsTextEscapesLikePs) {
    using namespace std::string_literals;
    struct Case {
        std::string cmdline, comm;
        bool zombie;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"node\0server.js\0--port\0005173\0"s, "node", false, "node server.js --port 5173"},
        {"node\0/w/my app/a b.js\0"s, "node", false, "node /w/my app/a b.js"},
        {"a\0\0b\0\0\0"s, "a", false, "a  b"},  // an empty argument keeps its place
        {"", "kthreadd", false, "[kthreadd]"},
        {"", "sleep", true, "[sleep] <defunct>"},
        {"", "we ird) x(", true, "[we ird) x(] <defunct>"},
        // Valid UTF-8 keeps its characters; control characters show as "?".
        {"node\0caf\xC3\xA9.js\0tab\there\0"s, "node", false, "node caf\xC3\xA9.js tab?here"},
        {"nl\nx\0\x7f\0\xC2\x85"s, "x", false, "nl x ? ?"},
        // A byte that cannot start a sequence switches the rest to byte-wise escaping...
        {"node\0\xFF\0tab\there\0"s, "node", false, "node ? tab.here"},
        {"h\xC3\xA9\0\xFF\0h\xC3\xA9\0"s, "h", false, "h\xC3\xA9 ? h??"},
        {"a\0t\tb\0\xE2"s, "a", false, "a t?b ?"},  // cut off by the end
        // ...while a malformed sequence is one "?" per byte and the text stays UTF-8.
        {"node\0caf\xE9-\xFF.js\0tab\there\0"s, "node", false, "node caf?-?.js tab?here"},
        {"\xED\xA0\x80\0t\tb"s, "x", false, "??? t?b"},    // a surrogate
        {"\xF4\x90\x80\x80\0t\tb"s, "x", false, "? t?b"},  // beyond U+10FFFF: unprintable
        {"\xC0\xAF\0t\tb"s, "x", false, "?? t.b"},         // overlong lead byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProcReader::argsText(c.cmdline, c.comm, c.zombie), c.expected) << c.expected;
}

TEST(ProcReaderCpu, FirstReadingIsLifetimeAverageThenRecentUse) {
    ProcReader::CpuTracker tracker;
    const long hz = 100;
    // Started at boot + 10 s, read at 110 s: 100 s old with 50 s of CPU = 50%.
    EXPECT_DOUBLE_EQ(tracker.sample(42, 1000, 5000, 110.0, hz), 50.0);
    tracker.endPass();
    // Idle for 10 s: recent use is 0 although the lifetime average is still ~45%.
    EXPECT_DOUBLE_EQ(tracker.sample(42, 1000, 5000, 120.0, hz), 0.0);
    tracker.endPass();
    // A reading within the minimum window repeats the last figure.
    EXPECT_DOUBLE_EQ(tracker.sample(42, 1000, 5090, 120.5, hz), 0.0);
    tracker.endPass();
    // 2 s later with 1.8 s of CPU counted from the last full reading: 90%.
    EXPECT_DOUBLE_EQ(tracker.sample(42, 1000, 5180, 122.0, hz), 90.0);
    tracker.endPass();
    // Same PID, another start time: a new instance gets the lifetime average.
    EXPECT_DOUBLE_EQ(tracker.sample(42, 11000, 600, 122.0, hz), 50.0);
    // Younger than a second: no whole second to average over, so 0 as ps shows.
    EXPECT_DOUBLE_EQ(tracker.sample(7, 2000, 30, 20.5, hz), 0.0);
}

TEST(ProcReaderCpu, KeepsOnlyInstancesTheLastPassSaw) {
    ProcReader::CpuTracker tracker;
    tracker.sample(1, 0, 0, 100.0, 100);
    tracker.sample(2, 0, 0, 100.0, 100);
    tracker.endPass();
    EXPECT_EQ(tracker.size(), 2u);
    tracker.sample(2, 0, 0, 200.0, 100);
    tracker.endPass();
    EXPECT_EQ(tracker.size(), 1u);
    tracker.endPass();
    EXPECT_EQ(tracker.size(), 0u);
}

// ---------- differential runs over live processes ----------

// The records of a listing by PID; a failed read fails the test.
std::map<Pid, ProcessRecord> byPid(const ListingRead& read) {
    EXPECT_FALSE(read.failed()) << read.error;
    std::map<Pid, ProcessRecord> records;
    for (const auto& record : read.value) records[record.pid] = record;
    return records;
}

// A child of the test that holds open one of every kind of file the open-files view tells
// apart, then waits. Forked rather than exec'd, so its descriptors are exactly these.
struct FileHolder {
    pid_t pid = -1;
    int tcpPort = 0, tcp6Port = 0;
    std::string dir;
};

FileHolder startFileHolder(const std::string& dir) {
    int ready[2];
    if (::pipe(ready) != 0) return {};
    FileHolder holder;
    holder.dir = dir;
    holder.pid = ::fork();
    if (holder.pid == 0) {
        ::close(ready[0]);
        auto listenOn = [](int family) -> std::pair<int, int> {
            int fd = ::socket(family, SOCK_STREAM, 0);
            sockaddr_storage storage{};
            socklen_t len;
            if (family == AF_INET) {
                auto* a = reinterpret_cast<sockaddr_in*>(&storage);
                a->sin_family = AF_INET;
                a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                len = sizeof *a;
            } else {
                auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
                a->sin6_family = AF_INET6;
                a->sin6_addr = in6addr_loopback;
                len = sizeof *a;
            }
            if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(fd, 4) != 0)
                return {fd, 0};
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
            int port = family == AF_INET
                           ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                           : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
            return {fd, port};
        };
        auto [listener, port4] = listenOn(AF_INET);
        auto [listener6, port6] = listenOn(AF_INET6);
        (void)listener6;
        int ports[2] = {port4, port6};
        // A connection to the IPv4 listener, both ends held.
        int client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(ports[0]));
        (void)!::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
        (void)!::accept(listener, nullptr, nullptr);
        int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        (void)udp;
        int unixListener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::snprintf(un.sun_path, sizeof un.sun_path, "%s/ctl.sock", dir.c_str());
        (void)!::bind(unixListener, reinterpret_cast<sockaddr*>(&un), sizeof un);
        (void)!::listen(unixListener, 1);
        int pair[2];
        (void)!::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        int pipeFds[2];
        (void)!::pipe(pipeFds);
        ::open((dir + "/app log.txt").c_str(), O_CREAT | O_WRONLY, 0644);
        ::open((dir + "/app log.txt").c_str(), O_RDONLY);  // the same file twice
        ::open((dir + "/gone.txt").c_str(), O_CREAT | O_WRONLY, 0644);
        ::unlink((dir + "/gone.txt").c_str());
        ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        ::open("/dev/null", O_RDONLY);
        (void)!::write(ready[1], ports, sizeof ports);
        ::close(ready[1]);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    int ports[2] = {0, 0};
    (void)!::read(ready[0], ports, sizeof ports);
    ::close(ready[0]);
    holder.tcpPort = ports[0];
    holder.tcp6Port = ports[1];
    return holder;
}

// Kernel threads show only where the kernel's own PID space is visible: not in a PID namespace
// or a container. kthreadd, PID 2 there, lives as long as the machine.
struct KernelThread {
    Pid pid = 0;
    std::string comm;
};

std::optional<KernelThread> visibleKernelThread() {
    std::ifstream file("/proc/2/stat");
    std::string stat;
    if (!std::getline(file, stat)) return std::nullopt;
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    // After the name: state ppid pgrp session tty_nr tpgid flags.
    std::vector<std::string> fields;
    std::istringstream rest(stat.substr(close + 1));
    for (std::string field; fields.size() < 7 && rest >> field;) fields.push_back(field);
    constexpr std::uint64_t kernelThreadFlag = 0x00200000;  // PF_KTHREAD
    std::uint64_t flags = 0;
    if (fields.size() < 7 ||
        std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), flags).ec !=
            std::errc{} ||
        !(flags & kernelThreadFlag))
        return std::nullopt;
    return KernelThread{2, stat.substr(open + 1, close - open - 1)};
}

// Seconds since boot, on the clock that /proc start times count from.
double secondsSinceBoot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Whether the process that has this PID now started before `moment` (seconds since boot) and
// so lived through everything read since then: it is the same process that held the PID all
// along. Start times are cut to clock ticks, so one counts only when it is a tick clear.
bool startedBefore(Pid pid, double moment) {
    const auto start = ProcReader::startTime(pid);
    if (!start) return false;
    const long hz = ::sysconf(_SC_CLK_TCK);
    return start->secondsSinceBoot(hz) + 1.0 / static_cast<double>(hz) < moment;
}

class ProcReaderLive : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = new TempDir();
        std::filesystem::create_directories(root_->path() / "my app");
        std::filesystem::create_directories(root_->path() / "gone dir");
        std::filesystem::create_directories(root_->path() / "files");

        StrayOptions spaces;
        spaces.argv = {"node", root_->str() + "/my app/server.js", "--title", "a b  c"};
        spaces.cwd = root_->str() + "/my app";
        spaces.listenPort = 0;
        strays_.push_back(StrayProcess::start(spaces));
        StrayOptions odd;
        odd.argv = {"node", "caf\xE9-\xFF.js", "tab\there", "\xFF", "h\xC3\xA9"};
        strays_.push_back(StrayProcess::start(odd));
        StrayOptions utf8;
        utf8.argv = {"vite", "h\xC3\xA9llo w\xC3\xB6rld"};
        strays_.push_back(StrayProcess::start(utf8));
        StrayOptions gone;
        gone.argv = {"python", "-m", "pytest"};
        gone.cwd = root_->str() + "/gone dir";
        strays_.push_back(StrayProcess::start(gone));
        std::filesystem::remove(root_->path() / "gone dir");

        // A zombie: a child that exits and is not reaped until the suite ends.
        zombie_ = ::fork();
        if (zombie_ == 0) ::_exit(0);
        // Another user's process.
        other_ = ::fork();
        if (other_ == 0) {
            if (::chdir("/") != 0 || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(1);
            char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
            ::execv("/bin/sleep", argv);
            ::_exit(1);
        }
        holder_ = startFileHolder((root_->path() / "files").string());
        kernelThread_ = visibleKernelThread();
        // Let the zombie die and the other user's process exec and reach its sleep before
        // anything is read: until it sleeps, it is still loading and its memory still grows.
        // (Sleeping, S, is the state it shows only once there: loading runs or waits on disk.)
        // Without root there is no other user to become, and the suite goes on without one.
        auto asleepInSleep = [](pid_t pid) {
            const std::string dir = "/proc/" + std::to_string(pid);
            std::ifstream cmd(dir + "/cmdline");
            std::string text;
            std::getline(cmd, text);
            std::ifstream statFile(dir + "/stat");
            std::string stat;
            std::getline(statFile, stat);
            const auto close = stat.rfind(") ");
            return text.rfind("sleep", 0) == 0 && close != std::string::npos &&
                   stat.compare(close, 3, ") S") == 0;
        };
        for (int i = 0; i < 500; ++i) {
            if (other_ > 0 && ::waitpid(other_, nullptr, WNOHANG) == other_) other_ = -1;
            if ((other_ < 0 || asleepInSleep(other_)) && !StrayProcess::isAlive(zombie_)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    static void TearDownTestSuite() {
        for (pid_t pid : {zombie_, other_, holder_.pid}) {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        strays_.clear();
        delete root_;
    }

    static std::vector<Pid> watched() {
        std::vector<Pid> pids{zombie_, holder_.pid};
        if (other_ > 0) pids.push_back(other_);
        if (kernelThread_) pids.push_back(kernelThread_->pid);
        for (const auto& s : strays_) pids.push_back(s.pid());
        return pids;
    }

    static inline TempDir* root_ = nullptr;
    static inline std::vector<StrayProcess> strays_;
    static inline pid_t zombie_ = -1, other_ = -1;
    static inline FileHolder holder_;
    static inline std::optional<KernelThread> kernelThread_;
};

TEST_F(ProcReaderLive, ListingMatchesPs) {
    const double began = secondsSinceBoot();
    const auto start = std::chrono::steady_clock::now();
    auto builtIn = byPid(makeProcessSource(Kind::builtIn)->readListing());
    auto external = byPid(makeProcessSource(Kind::external)->readListing());
    // Ages agree to the second, plus however long the second reading took to come.
    const double slack =
        1.0 + std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (Pid pid : watched()) {
        SCOPED_TRACE(pid);
        ASSERT_TRUE(builtIn.count(pid));
        ASSERT_TRUE(external.count(pid));
        const auto& b = builtIn[pid];
        const auto& e = external[pid];
        EXPECT_EQ(b.ppid, e.ppid);
        EXPECT_EQ(b.tty, e.tty);
        EXPECT_EQ(b.command, e.command);
        // Both carry the start time: the reader from its own read, the tools' adapter from the
        // read right after ps.
        EXPECT_EQ(b.startTime, e.startTime);
        EXPECT_TRUE(b.startTime.has_value());
        EXPECT_LE(std::abs(b.elapsed - e.elapsed), slack) << b.elapsed << " vs " << e.elapsed;
        EXPECT_LE(std::abs(b.rssKB - e.rssKB), std::max<std::int64_t>(256, e.rssKB / 10))
            << b.rssKB << " vs " << e.rssKB;
    }
    if (kernelThread_) {
        EXPECT_EQ(builtIn[kernelThread_->pid].command, "[" + kernelThread_->comm + "]");
    }
    EXPECT_EQ(builtIn[zombie_].rssKB, 0);
    EXPECT_NE(builtIn[zombie_].command.find("<defunct>"), std::string::npos);
    EXPECT_EQ(builtIn[strays_[0].pid()].command,
              "node " + root_->str() + "/my app/server.js --title a b  c");
    EXPECT_EQ(builtIn[strays_[1].pid()].command, "node caf?-?.js tab?here ? h??");
    EXPECT_EQ(builtIn[strays_[2].pid()].command, "vite h\xC3\xA9llo w\xC3\xB6rld");

    // Every process that lived through both readings is in both, with the same age. That is
    // one still here now that started before the built-in reading began. ps's age alone proves
    // nothing: one that starts while ps reads shows an age beyond the machine's uptime, and one
    // that has ended since may have ended before the built-in reading or started after it.
    std::vector<std::string> missed;
    std::size_t compared = 0;
    for (const auto& [pid, record] : external) {
        if (!startedBefore(pid, began)) continue;
        ++compared;
        SCOPED_TRACE(std::to_string(pid) + " " + record.command);
        const auto it = builtIn.find(pid);
        if (it == builtIn.end()) {
            missed.push_back(std::to_string(pid) + " " + std::to_string(record.elapsed) + " " +
                             record.command);
            continue;
        }
        EXPECT_LE(std::abs(it->second.elapsed - record.elapsed), slack)
            << it->second.elapsed << " vs " << record.elapsed;
    }
    EXPECT_TRUE(missed.empty()) << ::testing::PrintToString(missed);
    EXPECT_GT(compared, 0u);
}

TEST_F(ProcReaderLive, ProcessTableMatchesPs) {
    auto builtInRead = makeProcessSource(Kind::builtIn)->processTable();
    auto externalRead = makeProcessSource(Kind::external)->processTable();
    ASSERT_FALSE(builtInRead.failed()) << builtInRead.error;
    ASSERT_FALSE(externalRead.failed()) << externalRead.error;
    auto& builtIn = builtInRead.value;
    auto& external = externalRead.value;
    for (Pid pid : watched()) {
        SCOPED_TRACE(pid);
        ASSERT_TRUE(builtIn.count(pid));
        EXPECT_EQ(builtIn[pid], external[pid]);
    }
    if (kernelThread_) {
        EXPECT_EQ(builtIn[kernelThread_->pid].label, kernelThread_->comm);
    }
    EXPECT_EQ(builtIn[1].ppid, 0);
}

TEST_F(ProcReaderLive, WorkingDirectoriesMatchLsof) {
    const auto pids = watched();
    auto builtInRead = makeProcessSource(Kind::builtIn)->cwds(pids);
    auto externalRead = makeProcessSource(Kind::external)->cwds(pids);
    EXPECT_EQ(builtInRead, externalRead);
    auto& builtIn = builtInRead.value;
    EXPECT_EQ(builtIn[strays_[0].pid()], root_->str() + "/my app");
    // A deleted folder reads as lsof prints it; a zombie has none.
    EXPECT_EQ(builtIn[strays_[3].pid()], root_->str() + "/gone dir (deleted)");
    EXPECT_FALSE(builtIn.count(zombie_));
    if (other_ > 0) {
        EXPECT_EQ(builtIn[other_], "/");
    }
}

TEST_F(ProcReaderLive, OpenFilesMatchLsof) {
    auto lsof = PsLsof::lsofPath();
    ASSERT_TRUE(lsof);
    const std::string pid = std::to_string(holder_.pid);
    // Numeric addresses and ports, as the built-in reader writes them.
    auto external = PsLsof::openFilesOfTool(
        Shell::run(*lsof, {"-Q", "-nP", "-p", pid, "-Fftn"}, Shell::parseableOutput));
    auto read = makeProcessSource(Kind::builtIn)->openFiles(holder_.pid);
    EXPECT_EQ(read, external);
    const auto& builtIn = read.value;

    const std::string dir = holder_.dir;
    const std::string port = std::to_string(holder_.tcpPort);
    std::set<std::pair<std::string, bool>> names;
    for (const auto& f : builtIn) names.emplace(f.name, f.isSocket);
    EXPECT_TRUE(names.count({dir + "/app log.txt", false}));
    EXPECT_TRUE(names.count({dir + "/gone.txt (deleted)", false}));
    EXPECT_TRUE(names.count({dir + "/ctl.sock type=STREAM", true}));
    EXPECT_TRUE(names.count({"127.0.0.1:" + port, true}));
    EXPECT_TRUE(names.count({"[::1]:" + std::to_string(holder_.tcp6Port), true}));
    std::size_t connected = 0;
    for (const auto& [name, socket] : names)
        connected += name.find("->127.0.0.1:") != std::string::npos;
    EXPECT_EQ(connected, 2u);
    // The same file on two descriptors is one entry; folders, pipes and devices are left out.
    std::size_t logs = 0;
    for (const auto& f : builtIn) logs += f.name == dir + "/app log.txt";
    EXPECT_EQ(logs, 1u);
    EXPECT_FALSE(names.count({dir, false}));
    EXPECT_FALSE(names.count({"/dev/null", false}));

    // No such process cannot be read; a zombie's descriptors are gone, and it has none.
    EXPECT_TRUE(makeProcessSource(Kind::builtIn)->openFiles(-1).failed());
    EXPECT_EQ(makeProcessSource(Kind::builtIn)->openFiles(zombie_),
              ReadResult<std::vector<OpenFile>>{});
}

// A zombie's descriptor folder is handed to root, so its own user is refused it: for that user,
// too, it is a process with no open files. A live process of another user stays unreadable.
TEST(ProcReaderZombie, HasNoOpenFilesForAPlainUserEither) {
    if (!testing::canActAsNobody()) GTEST_SKIP() << testing::cannotActAsNobody;
    const pid_t rootOwned = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        const pid_t zombie = ::fork();
        if (zombie < 0) ::_exit(4);
        if (zombie == 0) ::_exit(0);
        for (int i = 0; i < 500 && StrayProcess::isAlive(zombie); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto ofZombie = makeProcessSource(Kind::builtIn)->openFiles(zombie);
        const auto ofRoot = makeProcessSource(Kind::builtIn)->openFiles(rootOwned);
        ::_exit(ofZombie == ReadResult<std::vector<OpenFile>>{} ? (ofRoot.failed() ? 0 : 6) : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not become nobody";
    EXPECT_NE(WEXITSTATUS(status), 5) << "a zombie's open files were not read as none";
    EXPECT_NE(WEXITSTATUS(status), 6) << "another user's open files were read";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The listeners of a read on the given ports only.
ListeningMap listenersIn(const ReadResult<ListeningMap>& read, const PortSet& ports) {
    EXPECT_FALSE(read.failed()) << read.error;
    return PortRegistry::listeningPorts(read.value, ports);
}

TEST_F(ProcReaderLive, ListenersMatchLsof) {
    const PortSet ports{*strays_[0].port(), holder_.tcpPort, holder_.tcp6Port};
    auto collect = [&](const ReadResult<ListeningMap>& read) { return listenersIn(read, ports); };
    // The whole machine's table, as the command line reads it for a port, and lsof's answer
    // for the holders.
    auto builtIn = collect(ProcReader::listeners());
    const std::vector<Pid> holders{strays_[0].pid(), holder_.pid};
    EXPECT_EQ(collect(makeProcessSource(Kind::builtIn)->listenersOf(holders)), builtIn);
    auto external = collect(makeProcessSource(Kind::external)->listenersOf(holders));
    EXPECT_EQ(builtIn, external);
    EXPECT_EQ(builtIn[strays_[0].pid()], PortSet{*strays_[0].port()});
    EXPECT_EQ(builtIn[holder_.pid], (PortSet{holder_.tcpPort, holder_.tcp6Port}));
}

// The reads that follow a listing within a scan answer from what the listing read.
TEST_F(ProcReaderLive, TableComesFromTheListingAndRecordsCarryStartTimes) {
    ProcReader::Reader reader;
    auto fresh = reader.processTable(std::chrono::seconds(0)).value;
    ASSERT_FALSE(reader.readListing().failed());
    ASSERT_NE(reader.latestListing(), nullptr);
    auto listed = reader.processTable().value;
    for (Pid pid : watched()) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(listed[pid], fresh[pid]);
    }
    // Once the listing is older than asked for, it is not used.
    EXPECT_EQ(reader.latestListing(std::chrono::seconds(0)), nullptr);
    // Another reader's listing is no concern of this one.
    EXPECT_EQ(ProcReader::Reader().latestListing(std::chrono::hours(1)), nullptr);

    // Each record carries its process's start time, from either source, for processes that
    // started since an earlier listing too.
    StrayOptions late;
    late.argv = {"pytest", "--late"};
    auto stray = StrayProcess::start(late);
    for (Kind kind : {Kind::builtIn, Kind::external}) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto listed = byPid(kind == Kind::builtIn ? reader.readListing()
                                                  : makeProcessSource(kind)->readListing());
        std::vector<Pid> pids = watched();
        pids.push_back(stray.pid());
        for (Pid pid : pids) {
            SCOPED_TRACE(pid);
            ASSERT_TRUE(listed.count(pid));
            EXPECT_EQ(listed[pid].startTime, ProcReader::startTime(pid));
            EXPECT_TRUE(listed[pid].startTime.has_value());
        }
    }
}

// Read on several threads, the listing gives the records of one pass, in the same order, and
// the snapshot lists exactly the processes of the records.
TEST_F(ProcReaderLive, ThreadedListingMatchesOnePass) {
    auto ordered = [](const ListingRead& read) {
        EXPECT_FALSE(read.failed()) << read.error;
        return read.value;
    };
    const std::vector<Pid> stable = watched();
    // More threads than it takes, and shares of unequal size.
    for (unsigned threads : {2u, 3u, 4u, 7u}) {
        SCOPED_TRACE(threads);
        const auto start = std::chrono::steady_clock::now();
        ProcReader::Reader reader;
        auto plain = ordered(ProcReader::detail::listingWithThreads(reader, 1));
        const auto plainSnapshot = reader.latestListing(std::chrono::hours(1));
        auto threaded = ordered(ProcReader::detail::listingWithThreads(reader, threads));
        auto snapshot = reader.latestListing(std::chrono::hours(1));
        const double slack =
            1.0 + std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        ASSERT_NE(plainSnapshot, nullptr);
        ASSERT_NE(snapshot, nullptr);
        ASSERT_NE(snapshot, plainSnapshot);
        std::vector<Pid> listed, snapped;
        for (const auto& line : threaded) listed.push_back(line.pid);
        for (const auto& p : snapshot->processes) snapped.push_back(p.pid);
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, snapped);

        // Processes that lived through both readings come in the same order.
        std::map<Pid, const ProcessRecord*> byPid;
        for (const auto& line : threaded) byPid[line.pid] = &line;
        std::vector<Pid> plainOrder, threadedOrder;
        for (const auto& line : plain)
            if (byPid.count(line.pid)) plainOrder.push_back(line.pid);
        std::set<Pid> common(plainOrder.begin(), plainOrder.end());
        for (const auto& line : threaded)
            if (common.count(line.pid)) threadedOrder.push_back(line.pid);
        EXPECT_EQ(threadedOrder, plainOrder);
        // A process of the first reading that is still here now, as the same process (the
        // same start time), lived through the second reading and is in it.
        std::vector<std::string> missed;
        for (const auto& line : plain) {
            if (byPid.count(line.pid)) continue;
            const auto listed = plainSnapshot->startTime(line.pid);
            if (listed && listed == ProcReader::startTime(line.pid))
                missed.push_back(std::to_string(line.pid) + " " + line.command);
        }
        EXPECT_TRUE(missed.empty()) << ::testing::PrintToString(missed);

        // The idle processes of this suite read the same, to the byte but for an age that
        // may have ticked and a CPU figure that a slow machine may have let age past its window.
        for (Pid pid : stable) {
            SCOPED_TRACE(pid);
            auto it = std::find_if(plain.begin(), plain.end(),
                                   [&](const auto& line) { return line.pid == pid; });
            ASSERT_NE(it, plain.end());
            ASSERT_TRUE(byPid.count(pid));
            ProcessRecord a = *it, b = *byPid[pid];
            EXPECT_LE(std::abs(a.elapsed - b.elapsed), slack);
            b.elapsed = a.elapsed;
            b.cpuPercent = a.cpuPercent;
            EXPECT_EQ(a, b);
        }
    }
}

// What the listing reads of its prospects, through the folder handle it read their stat
// through, is what the reads it stands for find afterwards: on one thread or several, and with
// a descriptor limit too low to keep every folder open, so that some are read by path.
TEST_F(ProcReaderLive, ProspectsReadWithTheListingMatchTheLaterReads) {
    const std::vector<Pid> pids = watched();
    const ProcReader::IdentityReader identities;
    const auto cwds = ProcReader::cwds(pids);
    ASSERT_FALSE(cwds.failed());
    const auto listening = ProcReader::Reader().listenersOf(pids);
    ASSERT_FALSE(listening.failed());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (rlim_t limit : {saved.rlim_cur, rlim_t{24}}) {
        rlimit files = saved;
        files.rlim_cur = std::min(limit, saved.rlim_cur);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(::testing::Message() << "limit " << limit << ", threads " << threads);
            ProcReader::Reader reader;
            ASSERT_FALSE(
                ProcReader::detail::listingWithThreads(reader, threads, [](std::string_view) {
                    return true;
                }).failed());
            const auto snapshot = reader.latestListing(std::chrono::hours(1));
            ASSERT_NE(snapshot, nullptr);
            EXPECT_LE(snapshot->heldDirs.size(), static_cast<std::size_t>(files.rlim_cur / 4));
            if (limit < saved.rlim_cur) {
                EXPECT_LT(snapshot->heldDirs.size(), snapshot->processes.size());
            }
            for (Pid pid : pids) {
                SCOPED_TRACE(pid);
                const auto id = identities.read(pid);
                ASSERT_TRUE(id.has_value());
                const ProcReader::ListedFacts* facts = snapshot->factsOf(pid, id->startTime);
                ASSERT_NE(facts, nullptr);
                EXPECT_EQ(facts->executable, id->executable);
                EXPECT_EQ(facts->realUid, id->realUid);
                const auto cwd = cwds.value.find(pid);
                EXPECT_EQ(facts->cwd, cwd == cwds.value.end() ? "" : cwd->second);
                // Another start time is another process that took the PID: nothing is known.
                ProcStartTime other = id->startTime;
                other.ticks += 1;
                EXPECT_EQ(snapshot->factsOf(pid, other), nullptr);
            }
            EXPECT_EQ(reader.cwds(pids), cwds);
            EXPECT_EQ(reader.listenersOf(pids), listening);
        }
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// The folder a listing kept stands for the process it listed: once that process has ended,
// nothing is read through it, and the process holds no port.
TEST(ProcReaderKeptFolders, AProspectThatEndedAfterTheListingHoldsNothing) {
    StrayOptions options;
    options.argv = {"vite", "--ends-after-the-listing"};
    options.listenPort = 0;
    std::optional<StrayProcess> stray = StrayProcess::start(options);
    const Pid pid = stray->pid();
    ProcReader::Reader reader;
    ASSERT_FALSE(reader
                     .readListing([](std::string_view command) {
                         return command.find("--ends-after-the-listing") != std::string_view::npos;
                     })
                     .failed());
    const auto snapshot = reader.latestListing(std::chrono::hours(1));
    ASSERT_NE(snapshot, nullptr);
    const ProcReader::ListedProcess* listed = snapshot->find(pid);
    ASSERT_NE(listed, nullptr);
    ASSERT_TRUE(listed->facts.has_value());
    ASSERT_GE(listed->dir, 0);
    EXPECT_EQ(reader.listenersOf({pid}).value,
              (ListeningMap{{pid, {static_cast<std::int64_t>(*stray->port())}}}));

    stray.reset();
    // Gone for good, not only ended: a zombie's folder still answers until it is reaped.
    const std::string folder = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 500 && ::access(folder.c_str(), F_OK) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(::access(folder.c_str(), F_OK), 0) << "the stray was never reaped";
    EXPECT_LT(::faccessat(listed->dir, "stat", R_OK, 0), 0);
    EXPECT_EQ(ProcReader::Reader().listenersOf({pid}).value, ListeningMap{});
    EXPECT_EQ(reader.listenersOf({pid}).value, ListeningMap{});
}

// A socket that starts listening after the listing read a prospect's descriptors, but before
// the table of listening sockets is read, is missed by that scan only: the next one finds it.
TEST(ProcReaderKeptFolders, AListenerOpenedBetweenTheListingAndTheTableIsFoundNextTime) {
    const Pid self = ::getpid();
    const auto everyone = [](std::string_view) { return true; };
    ProcReader::Reader reader;
    ASSERT_FALSE(reader.readListing(everyone).failed());
    const auto snapshot = reader.latestListing(std::chrono::hours(1));
    ASSERT_NE(snapshot, nullptr);
    ASSERT_NE(snapshot->find(self), nullptr);
    ASSERT_TRUE(snapshot->find(self)->sockets.has_value());

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::int64_t port = ntohs(addr.sin_port);

    EXPECT_FALSE(reader.listenersOf({self}).value[self].contains(port));
    for (int scan = 0; scan < 2; ++scan) {
        SCOPED_TRACE(scan);
        ASSERT_FALSE(reader.readListing(everyone).failed());
        EXPECT_TRUE(reader.listenersOf({self}).value[self].contains(port));
    }
    ::close(fd);
}

// The figure the idle verdict rests on: a process that was busy and then went quiet shows its
// recent use, not its lifetime average.
TEST(ProcReaderCpuLive, ListingReportsRecentUse) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t busy = ::fork();
    if (busy == 0) {
        // Spin for 1.5 s of this process's own CPU time, however loaded the machine is.
        timespec used{};
        do {
            ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
        } while (used.tv_sec < 1 || (used.tv_sec == 1 && used.tv_nsec < 500'000'000));
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));

    ProcReader::Reader reader;
    auto first = byPid(reader.readListing());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto second = byPid(reader.readListing());
    auto ps = byPid(makeProcessSource(Kind::external)->readListing());
    ::kill(busy, SIGKILL);
    ::waitpid(busy, nullptr, 0);

    ASSERT_TRUE(first.count(busy) && second.count(busy) && ps.count(busy));
    // 1.5 s of CPU over a life of a few seconds: well above 10 % on average, however slowly
    // the spin went; nothing at all since the first reading.
    EXPECT_GT(first[busy].cpuPercent, 10.0);  // first reading: lifetime average
    EXPECT_LT(second[busy].cpuPercent, 5.0);  // idle since then
    EXPECT_GT(ps[busy].cpuPercent, 10.0);     // what ps would have said
}

}  // namespace
}  // namespace vorlent

namespace vorlent {
namespace {

TEST(ProcReaderListingFailure, AProcThatShowsNoProcessIsAFailureAndKeepsTheSnapshot) {
    // The live listing works and shows this very process.
    ProcReader::Reader reader;
    const ListingRead live = reader.readListing();
    ASSERT_FALSE(live.failed()) << live.error;
    const auto snapshot = reader.latestListing();
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->find(::getpid()));

    // An empty folder stands for an empty tmpfs mounted over /proc; a missing one for no /proc.
    TempDir empty;
    const std::string cases[] = {empty.str(), empty.str() + "/missing"};
    for (const auto& root : cases) {
        const ListingRead read = ProcReader::detail::listingAt(reader, root);
        EXPECT_TRUE(read.failed()) << root;
        EXPECT_TRUE(read.value.empty()) << root;
        EXPECT_NE(read.error.find(root), std::string::npos) << read.error;
    }
    // What the next steps of the scan read still comes from the last good listing.
    EXPECT_EQ(reader.latestListing(), snapshot);
}

TEST(ProcessSourceListing, ToolRunsThatFailedOrPrintedNothingAreFailures) {
    struct Case {
        Shell::Result run;
        bool failed;
    };
    const std::string init = "    1     0  01:00 ?  0.0  100 /sbin/init\n";
    const Case cases[] = {
        {{init, ""}, false},
        {{init, "/bin/tool failed"}, true},  // cut off at a deadline
        {{"", ""}, true},
        {{" \n\n", ""}, true},
        {{"", "/bin/tool failed"}, true},
        {{"ps: bad option\n", ""}, true},  // nothing that parses as a process
    };
    for (const auto& c : cases) {
        const ListingRead read = PsLsof::listingOfTool(c.run);
        EXPECT_EQ(read.failed(), c.failed) << c.run.value;
        EXPECT_EQ(read.value.empty(), c.failed) << c.run.value;
    }
    ProcessRecord expected;
    expected.pid = 1;
    expected.elapsed = 60;
    expected.rssKB = 100;
    expected.command = "/sbin/init";
    EXPECT_EQ(PsLsof::listingOfTool({init, ""}).value, std::vector<ProcessRecord>{expected});
}

// ps's ages against the start times read after it: a younger process took the PID and is
// dropped; procps's age of a process that began while it ran wraps to far beyond the uptime,
// and that process is kept as a new one.
TEST(ProcessSourceListing, AgesAreReconciledWithTheStartTimes) {
    struct Case {
        const char* name;
        double elapsed;                        // as ps printed it
        std::optional<ProcStartTime> started;  // ticks since boot, 100 a second
        bool kept;
        double keptElapsed;
    };
    const double psStarted = 4999.8, now = 5000.5;
    const Case cases[] = {
        {"as old as ps said", 100, ProcStartTime{490040}, true, 100},
        {"ps rounds down", 3, ProcStartTime{499700}, true, 3},
        {"younger than ps said: another process", 100, ProcStartTime{500000}, false, 0},
        // Begun before ps: it is the listed process, whatever second ps rounded its age to.
        {"there before ps, ps's age a second longer", 2, ProcStartTime{499970}, true, 2},
        {"there before ps, ps's age two seconds longer", 3, ProcStartTime{499900}, true, 3},
        {"began while ps ran", 0, ProcStartTime{500020}, true, 0},
        {"began while ps ran (procps wraps)", 38109073018720.0, ProcStartTime{500049}, true, 0},
        {"no start time", 100, std::nullopt, true, 100},
    };
    for (const auto& c : cases) {
        ProcessRecord record;
        record.pid = 8;
        record.elapsed = c.elapsed;
        record.startTime = c.started;
        std::vector<ProcessRecord> records{record};
        PsLsof::reconcileAges(records, psStarted, now, 100);
        ASSERT_EQ(records.size(), c.kept ? 1u : 0u) << c.name;
        if (c.kept) {
            EXPECT_EQ(records.front().elapsed, c.keptElapsed) << c.name;
        }
    }
}

// The tools' answers become the same records as the built-in reader's, and a run that went
// wrong is a failure, never an empty answer.
TEST(ProcessSourceTools, RunsThatWentWrongAreFailuresWhateverTheyPrinted) {
    const std::string table = "    1     0 init\n   42     1 /usr/bin/node\n";
    const std::string cwds = "p7\nn/home/me/web\np8\nn/proc/8/cwd (readlink: Permission denied)\n";
    const std::string files = "p7\nf3\ntREG\nn/home/me/web/app.log\nf4\ntIPv4\nn*:5173\n";
    const std::string listeners =
        "COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
        "node         7 me      21u  IPv4  1234      0t0  TCP *:5173 (LISTEN)\n"
        "sshd        77 root     3u  IPv6  1236      0t0  TCP [::]:22 (LISTEN)\n";
    struct Case {
        const char* what;
        Shell::Result run;
        bool failed;
    };
    auto check = [](const Case& c, const auto& read, const auto& parsed) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read.failed(), c.failed) << read.error;
        EXPECT_EQ(read.value, c.failed ? std::decay_t<decltype(parsed)>{} : parsed);
    };
    const ProcessTable wantTable{{1, {0, "init"}}, {42, {1, "node"}}};
    for (const Case& c : {Case{"table", {table, ""}, false},
                          Case{"cut off at a deadline", {table, "/bin/tool failed"}, true},
                          Case{"listed nothing", {" \n", ""}, true},
                          Case{"not run", {"", "/bin/tool failed"}, true}}) {
        check(c, PsLsof::processTableOfTool(c.run), wantTable);
    }
    const CwdPaths wantCwds{{7, "/home/me/web"}};
    for (const Case& c :
         {Case{"folders", {cwds, ""}, false}, Case{"none of the PIDs found", {"", ""}, false},
          Case{"cut off", {cwds, "/bin/tool failed"}, true},
          Case{"not run", {"", "/bin/tool failed"}, true}}) {
        check(c, PsLsof::cwdsOfTool(c.run), c.run.value.empty() ? CwdPaths{} : wantCwds);
    }
    const std::vector<OpenFile> wantFiles{{"/home/me/web/app.log", false}, {"*:5173", true}};
    for (const Case& c :
         {Case{"files", {files, ""}, false}, Case{"a process without files", {"p7\n", ""}, false},
          Case{"no such process", {"", ""}, true},
          Case{"cut off", {files, "/bin/tool failed"}, true}}) {
        check(c, PsLsof::openFilesOfTool(c.run),
              c.run.value == "p7\n" ? std::vector<OpenFile>{} : wantFiles);
    }
    const ListeningMap wantAll{{7, {5173}}, {77, {22}}};
    for (const Case& c :
         {Case{"listeners", {listeners, ""}, false}, Case{"nothing listens", {"", ""}, false},
          Case{"cut off", {listeners, "/bin/tool failed"}, true},
          Case{"not run", {"", "/bin/tool failed"}, true}}) {
        check(c, PsLsof::listenersOfTool(c.run), c.run.value.empty() ? ListeningMap{} : wantAll);
        // Asked about some PIDs: the lines of others are not theirs.
        check(c, PsLsof::listenersOfTool(c.run, std::vector<Pid>{7, 9}),
              c.run.value.empty() ? ListeningMap{} : ListeningMap{{7, {5173}}});
    }
}

// A PID that is gone is no failure of a read about several, for either source, but a read
// about that one process alone cannot be made.
TEST(ProcessSourceTools, GonePidsAreLeftOutNotFailures) {
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    for (Kind kind : {Kind::builtIn, Kind::external}) {
        if (kind == Kind::external && !PsLsof::lsofPath()) continue;
        SCOPED_TRACE(kind == Kind::builtIn ? "built-in" : "external");
        const auto cwds = makeProcessSource(kind)->cwds({::getpid(), gone});
        EXPECT_FALSE(cwds.failed()) << cwds.error;
        EXPECT_EQ(cwds.value, (CwdPaths{{::getpid(), std::filesystem::current_path().string()}}));
        const auto listening = makeProcessSource(kind)->listenersOf({gone});
        EXPECT_EQ(listening, ReadResult<ListeningMap>{});
        const auto files = makeProcessSource(kind)->openFiles(gone);
        EXPECT_TRUE(files.failed());
        EXPECT_TRUE(files.value.empty());
        const auto mine = makeProcessSource(kind)->openFiles(::getpid());
        EXPECT_FALSE(mine.failed()) << mine.error;
    }
}

// The variable is read once, where a program starts: unset or empty is the built-in reader,
// "external" the tools, and anything else is refused rather than taken for the default.
TEST(ProcessSourceChoice, TheVariableNamesOneSourceOrIsRefused) {
    struct Case {
        const char* value;
        std::optional<Kind> kind;  // absent: refused
    };
    const Case cases[] = {
        {nullptr, Kind::builtIn},  {"", Kind::builtIn},        {"external", Kind::external},
        {"builtin", std::nullopt}, {"External", std::nullopt}, {"external ", std::nullopt},
        {"ps", std::nullopt},      {"\x1b[2Jx", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const auto read = processSourceKind(c.value);
        EXPECT_EQ(read.failed(), !c.kind) << read.error;
        if (c.kind) {
            EXPECT_EQ(read.value, *c.kind);
            EXPECT_EQ(makeProcessSource(*c.kind)->kind(), *c.kind);
        } else {
            EXPECT_NE(read.error.find("VORLENT_PROCESS_SOURCE"), std::string::npos) << read.error;
            EXPECT_EQ(read.error.find('\x1b'), std::string::npos);  // shown terminal safe
        }
    }
}

}  // namespace
}  // namespace vorlent
