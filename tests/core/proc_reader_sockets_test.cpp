// The kernel hands out /proc/net/tcp a page at a time; a reader that stops at the first short
// read loses every socket past the first few dozen on a busy machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "vorlent/OpenFilesResolver.h"
#include "vorlent/ProcessSource.h"

namespace vorlent {
namespace {

struct Listeners {
    std::vector<int> fds;
    std::set<std::int64_t> ports;
    ~Listeners() {
        for (int fd : fds) ::close(fd);
    }
};

Listeners listenOnMany(int count) {
    Listeners l;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 1) != 0) {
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
    ASSERT_EQ(sockets.fds.size(), 200u);
    auto files = OpenFilesResolver::parseOpenFiles(
        ProcessSource::openFiles(::getpid(), ProcessSource::Kind::builtIn));
    std::set<std::int64_t> seen;
    for (const auto& f : files) {
        auto colon = f.name.rfind(':');
        if (!f.isSocket || colon == std::string::npos) continue;
        seen.insert(std::stoll(f.name.substr(colon + 1)));
    }
    for (auto port : sockets.ports) EXPECT_TRUE(seen.count(port)) << port;
}

TEST(ProcReaderSockets, ListenersSeeEveryListeningSocket) {
    auto sockets = listenOnMany(200);
    ASSERT_EQ(sockets.fds.size(), 200u);
    // The parser keeps registered ports only, so look at the lines themselves.
    std::set<std::int64_t> seen;
    auto text = ProcessSource::listeners(ProcessSource::Kind::builtIn);
    for (auto port : sockets.ports) {
        if (text.find(":" + std::to_string(port) + " (LISTEN)") != std::string::npos)
            seen.insert(port);
    }
    EXPECT_EQ(seen, sockets.ports);
}

}  // namespace
}  // namespace vorlent
