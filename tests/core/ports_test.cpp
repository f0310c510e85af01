/*
 * Checks how lsof-style listener text becomes a map from PID to ports, and how a user's JSON file
 * widens the set of ports that count. The parser and the merge are first tried on fixed strings.
 * The later tests point XDG_DATA_HOME at a temporary folder, write ports.json there and filter
 * again, so the variable must be set before the file's path is asked for. The last one goes the
 * whole way, from a real loopback socket to the filtered map.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TempDir.h"
#include "vorlent/Paths.h"
#include "vorlent/PortRegistry.h"
#include "vorlent/ProcessSource.h"

using namespace vorlent;
using vorlent::testing::ScopedEnv;
using vorlent::testing::TempDir;

namespace {
const char* header = "COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME";
std::string line(const char* pid, const char* address) {
    // The address lands in the ninth space-separated column; runs of spaces count as one
    // separator.
    return std::string("node    ") + pid + " alice   23u  IPv4 0x1234      0t0  TCP " + address +
           " (LISTEN)";
}
}  // namespace

TEST(PortRegistry, BuiltInSet) {
    const auto& ports = PortRegistry::registeredPorts();
    EXPECT_EQ(ports.size(), 25u);
    EXPECT_TRUE(ports.contains(5173));
    EXPECT_TRUE(ports.contains(8899));
    // Later cases lean on this: 3000 is turned down with the built-in set and accepted once the
    // user's file lists it.
    EXPECT_FALSE(ports.contains(3000));
    EXPECT_FALSE(ports.contains(8080));
}

TEST(PortRegistry, ParseListenerLine) {
    const PortSet& builtIn = PortRegistry::registeredPorts();
    // The tab row fails on its column count: "4242\talice" stays one column, which leaves 8 where
    // the address must be the ninth.
    struct Case {
        std::string line;
        std::optional<std::pair<Pid, std::int64_t>> hit;
    } cases[] = {
        {line("4242", "*:5173"), std::pair{4242, 5173}},
        {line("4242", "127.0.0.1:8000"), std::pair{4242, 8000}},
        {line("4242", "[::1]:8000"), std::pair{4242, 8000}},
        {line("4242", "*:3000"), std::nullopt},
        {line("4242", "localhost"), std::nullopt},
        {line("4242", "*:"), std::nullopt},
        {line("4242", "*:http"), std::nullopt},
        {line("x42", "*:5173"), std::nullopt},
        {header, std::nullopt},
        {"node 4242 alice 23u IPv4 0x1 0t0 TCP", std::nullopt},           // 8 columns
        {"node  4242\talice 23u IPv4 0x1 0t0 TCP *:5173", std::nullopt},  // tab is no separator
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PortRegistry::parseListenerLine(c.line, builtIn), c.hit) << c.line;
    }
    // The user's file may add any integer; only ports a socket can have ever match.
    const PortSet odd{0, 65535, 70000};
    EXPECT_EQ(PortRegistry::parseListenerLine(line("7", "*:65535"), odd),
              (std::pair<Pid, std::int64_t>{7, 65535}));
    // Both ports are in the set, so membership alone would let them through; the range of 1 to
    // 65535 is a separate condition.
    EXPECT_EQ(PortRegistry::parseListenerLine(line("7", "*:70000"), odd), std::nullopt);
    EXPECT_EQ(PortRegistry::parseListenerLine(line("7", "*:0"), odd), std::nullopt);
}

TEST(PortRegistry, MergedPorts) {
    const PortSet builtIn{5173};
    EXPECT_EQ(PortRegistry::mergedPorts(builtIn, std::nullopt), builtIn);
    // The result is a union over all the keys: 3000 stands under both "a" and "b" and comes out
    // once.
    EXPECT_EQ(PortRegistry::mergedPorts(builtIn, R"({"a": [3000, 9000], "b": [4400, 3000]})"),
              (PortSet{3000, 4400, 5173, 9000}));
    // Merging keeps integers no socket can have; it is the line parser that never matches them.
    EXPECT_EQ(PortRegistry::mergedPorts(builtIn, R"({"neg": [-1, 99999]})"),
              (PortSet{-1, 5173, 99999}));
    // One bad element discards the whole file: with "b" null, even the valid 3000 under "a" is not
    // added. The last number is 2^64 - 1, too large for a signed 64-bit port.
    for (const char* bad :
         {"", "[3000]", R"({"a": 3000})", R"({"a": [3000, "x"]})", R"({"a": [3000.5]})",
          R"({"a": [3000], "b": null})", "{", "null", R"({"a": [18446744073709551615]})"})
        EXPECT_EQ(PortRegistry::mergedPorts(builtIn, std::string(bad)), builtIn) << bad;
}

TEST(PortRegistry, ListeningPortsHonourUserFileReadAfresh) {
    TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.str().c_str());
    // PID 4242 listens on 5173 over two addresses, which must merge into one entry, and the blank
    // line at the end must add nothing.
    std::string output = std::string(header) + "\n" + line("4242", "*:5173") + "\n" +
                         line("4242", "[::]:5173") + "\n" + line("4242", "*:8000") + "\n" +
                         line("77", "*:3000") + "\n" + line("88", "*:22") + "\n\n";
    const ListeningMap all = PortRegistry::parseListeners(output);
    EXPECT_EQ(all, (ListeningMap{{4242, {5173, 8000}}, {77, {3000}}, {88, {22}}}));
    // A PID whose ports are all filtered out disappears from the map instead of staying with an
    // empty set.
    EXPECT_EQ(PortRegistry::listeningPorts(all), (ListeningMap{{4242, {5173, 8000}}}));
    EXPECT_EQ(PortRegistry::userPortsFile(), tmp.path() / "Vorlent" / "ports.json");
    ASSERT_FALSE(
        Paths::writeFileAtomically(PortRegistry::userPortsFile(), R"({"mine": [3000]})").failed());
    // The same map gives another answer once the file exists, so the user's ports cannot be cached
    // from the call above.
    EXPECT_EQ(PortRegistry::listeningPorts(all),
              (ListeningMap{{4242, {5173, 8000}}, {77, {3000}}}));
    EXPECT_EQ(PortRegistry::parseListenerLine(line("77", "*:3000")),
              (std::pair<Pid, std::int64_t>{77, 3000}));
}

TEST(PortRegistry, FindsALiveListenerOnAUserPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one; getsockname then writes the chosen
    // port into addr.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);

    TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.str().c_str());
    ASSERT_FALSE(Paths::writeFileAtomically(PortRegistry::userPortsFile(),
                                            "{\"test\": [" + std::to_string(port) + "]}")
                     .failed());
    // The socket has to be open while the listeners are read; afterwards the result stands by
    // itself and the descriptor can go.
    auto read = makeProcessSource(ProcessSource::Kind::builtIn)->listenersOf({::getpid()});
    ::close(fd);
    ASSERT_FALSE(read.failed()) << read.error;
    auto map = PortRegistry::listeningPorts(read.value);
    ASSERT_TRUE(map.contains(::getpid()));
    EXPECT_EQ(map.at(::getpid()), (PortSet{port}));
}
