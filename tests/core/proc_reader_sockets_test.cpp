// The kernel hands out /proc/net/tcp a page at a time; a reader that stops at the first short
// read loses every socket past the first few dozen on a busy machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorlent/OpenFilesResolver.h"
#include "vorlent/PortRegistry.h"
#include "vorlent/ProcReader.h"
#include "vorlent/ProcSockets.h"
#include "vorlent/ProcessSource.h"
#include "vorlent/PsLsofSource.h"

namespace vorlent {
namespace {

// Owns its descriptors and closes them on destruction. A copy would hold the same numbers and
// close them a second time, so keep one instance for each group of sockets.
struct Listeners {
    std::vector<int> fds;
    // Stays filled after the sockets are closed, so that a test can check that the ports are gone.
    std::set<std::int64_t> ports;
    ~Listeners() {
        for (int fd : fds) ::close(fd);
    }
};

// Opens loopback listeners on ports the kernel picks. A socket that cannot be set up is skipped,
// so the result may hold fewer than count, and callers assert the size before relying on it.
Listeners listenOnMany(int count) {
    Listeners l;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 1) != 0) {
            // Only descriptors that never reached l.fds are closed here; the destructor takes care
            // of the others.
            if (fd >= 0) ::close(fd);
            continue;
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        l.fds.push_back(fd);
        l.ports.insert(ntohs(addr.sin_port));
    }
    return l;
}

TEST(ProcReaderSockets, OpenFilesSeeEverySocketOfAManySocketTable) {
    auto sockets = listenOnMany(200);  // far more than one page of /proc/net/tcp
    // A low descriptor limit would leave fewer sockets, and the test would then no longer reach
    // past the first page.
    ASSERT_EQ(sockets.fds.size(), 200u);
    auto files = makeProcessSource(ProcessSource::Kind::builtIn)->openFiles(::getpid());
    ASSERT_FALSE(files.failed()) << files.error;
    std::set<std::int64_t> seen;
    for (const auto& f : files.value) {
        // The last colon is the one before the port, since an IPv6 address such as [::1]:5173 has
        // colons of its own.
        auto colon = f.name.rfind(':');
        if (!f.isSocket || colon == std::string::npos) continue;
        seen.insert(std::stoll(f.name.substr(colon + 1)));
    }
    // Checks inclusion only, because the test process may hold other sockets as well.
    for (auto port : sockets.ports) EXPECT_TRUE(seen.count(port)) << port;
}

TEST(ProcReaderSockets, ListenersSeeEveryListeningSocket) {
    auto sockets = listenOnMany(200);
    ASSERT_EQ(sockets.fds.size(), 200u);
    // The full table, whatever the port: these are ours.
    auto read = ProcReader::listeners();
    ASSERT_FALSE(read.failed()) << read.error;
    // If the PID is absent, operator[] yields an empty set, and the comparison below then reports
    // every port as missing.
    const auto& ours = read.value[::getpid()];
    std::set<std::int64_t> seen;
    // Ports outside our group are left out first, so another listener in this process cannot fail
    // the comparison.
    for (auto port : sockets.ports)
        if (ours.count(port)) seen.insert(port);
    EXPECT_EQ(seen, sockets.ports);
}

TEST(ProcReaderSockets, EveryListenerOfTheAskedProcessesOverIPv4AndIPv6) {
    auto v4 = listenOnMany(3);
    int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof addr;
    // The chain stops at the first call that fails, so a machine without IPv6 loopback skips the
    // test instead of failing it. The IPv4 sockets are still closed by their destructor.
    if (v6 < 0 || ::bind(v6, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(v6, 1) != 0 || ::getsockname(v6, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (v6 >= 0) ::close(v6);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    std::set<std::int64_t> expected = v4.ports;
    expected.insert(ntohs(addr.sin6_port));
    for (auto kind : {ProcessSource::Kind::builtIn, ProcessSource::Kind::external}) {
        if (kind == ProcessSource::Kind::external && !PsLsof::lsofPath()) continue;
        // PID 1 is asked for too: whether or not its sockets can be read, it must not turn the
        // whole read into a failure.
        auto read = makeProcessSource(kind)->listenersOf({::getpid(), 1});
        ASSERT_FALSE(read.failed()) << read.error;
        // An exact match, unlike the tests above: a listener left open elsewhere in this process
        // would break it. The message prints true for the built-in source.
        EXPECT_EQ(read.value[::getpid()], expected) << (kind == ProcessSource::Kind::builtIn);
        // Nothing but the asked PIDs, and no empty entries.
        for (const auto& [pid, ports] : read.value) {
            EXPECT_TRUE(pid == ::getpid() || pid == 1) << pid;
            EXPECT_FALSE(ports.empty()) << pid;
        }
    }
    EXPECT_EQ(makeProcessSource(ProcessSource::Kind::builtIn)->listenersOf({}),
              ReadResult<ListeningMap>{});  // nothing asked
    ::close(v6);
}

TEST(ProcReaderSockets, ListenersOfAProcessFollowWhatItOpensAndCloses) {
    // One for all the reads, as a scanner keeps it.
    const auto source = makeProcessSource(ProcessSource::Kind::builtIn);
    // Goes through a listing and a listener read on the shared source each time, so anything the
    // source remembers between scans is put to the test.
    auto portsNow = [&source] {
        // the scan's listing comes first
        (void)source->readListing();
        auto read = source->listenersOf({::getpid()});
        EXPECT_FALSE(read.failed()) << read.error;
        return read.value[::getpid()];
    };
    auto first = listenOnMany(1);
    ASSERT_EQ(first.fds.size(), 1u);
    for (auto port : first.ports) EXPECT_TRUE(portsNow().count(port));
    EXPECT_EQ(portsNow(), portsNow());  // unchanged table: the same answer
    {
        // Lives only in this block, so its socket is already closed when the last read is made.
        auto second = listenOnMany(1);
        ASSERT_EQ(second.fds.size(), 1u);
        auto now = portsNow();
        for (auto port : second.ports) EXPECT_TRUE(now.count(port)) << port;
        for (auto port : first.ports) EXPECT_TRUE(now.count(port)) << port;
    }
    ::close(first.fds[0]);
    // Without this the destructor would close the same number again, which by then may belong to
    // another file. The ports remain for the check below.
    first.fds.clear();
    const auto after = portsNow();
    for (auto port : first.ports) EXPECT_FALSE(after.count(port)) << port;
}

TEST(ProcReaderSockets, ListenerLinesOfAnyPortForTheAskedPIDsOnly) {
    const std::string text =
        "COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
        "node       4242 me      21u  IPv4  1234      0t0  TCP *:51234 (LISTEN)\n"
        "node       4242 me      22u  IPv6  1235      0t0  TCP [::1]:5173 (LISTEN)\n"
        "sshd         77 root     3u  IPv4  1236      0t0  TCP *:22 (LISTEN)\n";
    // The filter goes by PID alone: both ports of 4242 stay, whatever their number, and 22 goes
    // because it belongs to 77.
    EXPECT_EQ(PortRegistry::listeningPortsOf({4242}, PortRegistry::parseListeners(text)),
              (ListeningMap{{4242, {5173, 51234}}}));
}

// Captured /proc/net/tcp rows: a port or address the kernel could not have written drops the
// row rather than inventing a listener on port 65536.
TEST(ProcReaderSockets, TableRowsWithImpossibleEndpointsAreDropped) {
    const std::string text =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:1435 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 "
        "101 1\n"
        "   1: 00000000:FFFF 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 "
        "102 1\n"
        "   2: 0100007F:10000 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 "
        "103 1\n"
        "   3: 0100007F:1436 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000 0 "
        "104 1\n"
        "   4: 0100007:1437 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 "
        "105 1\n"
        "   5: 0100007F:1438 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 "
        "0 1\n";
    std::unordered_map<std::uint64_t, ProcSockets::InetSocket> all, listening;
    // The map is keyed by inode. The two calls differ only in the third argument, which when true
    // keeps listening sockets alone.
    ProcSockets::parseInetTable(text, false, false, all);
    ProcSockets::parseInetTable(text, false, true, listening);
    // Inodes 101, 102 and 104 remain of the six rows.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.at(101).local, "127.0.0.1:5173");
    EXPECT_EQ(all.at(101).port, 5173u);
    // An all-zero address is written as "*", and FFFF, the highest valid port, is still accepted.
    EXPECT_EQ(all.at(102).local, "*:65535");
    EXPECT_EQ(all.at(104).remote, "127.0.0.1:50000");
    EXPECT_FALSE(all.at(104).listening);
    // The connected row, 104, drops out, which leaves 101 and 102.
    EXPECT_EQ(listening.size(), 2u);
    EXPECT_FALSE(listening.count(104));
}

}  // namespace
}  // namespace vorlent
