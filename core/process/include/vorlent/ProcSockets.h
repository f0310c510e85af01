#pragma once
// Sockets as the process reader needs them: what listens, what a process's descriptors are
// connected to.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorlent::ProcSockets {

struct InetSocket {
    bool v6 = false;
    unsigned port = 0;   // local
    std::string local;   // "127.0.0.1:5173", "*:5173", "[::1]:5173"
    std::string remote;  // empty when unconnected
    bool listening = false;
};

struct SocketTables {
    bool loaded = false;
    std::unordered_map<std::uint64_t, InetSocket> inet;
    std::unordered_map<std::uint64_t, std::string> unix;  // name as lsof prints it

    // The sockets of pidDir's network namespace.
    void load(int pidDir);
};

// The rows of /proc/net/tcp, tcp6, udp or udp6 (header line first), by inode, into out;
// onlyListening keeps state 0A (LISTEN). Rows that do not parse are skipped.
void parseInetTable(std::string_view text, bool v6, bool onlyListening,
                    std::unordered_map<std::uint64_t, InetSocket>& out);

// One datagram of a sock_diag dump of TCP sockets, its listening sockets into out. data is
// aligned as an nlmsghdr. more: the dump goes on in the next datagram.
enum class DiagReply { more, done, failed };
DiagReply parseDiagReply(const char* data, std::size_t size,
                         std::unordered_map<std::uint64_t, InetSocket>& out);

// The inode of a descriptor link "socket:[N]".
bool socketInode(std::string_view link, std::uint64_t& inode);

// Every listening TCP socket of the machine's namespace, by inode; false when neither
// sock_diag nor /proc/net can say.
bool loadListening(int proc, std::unordered_map<std::uint64_t, InetSocket>& listening);

}  // namespace vorlent::ProcSockets
