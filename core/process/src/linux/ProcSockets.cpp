// Sockets: the listening table through sock_diag (or /proc/net when that is refused), the
// per-namespace tables under /proc/PID/net.
#include "vorlent/ProcSockets.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "vorlent/Parsing.h"
#include "vorlent/ProcFiles.h"

namespace vorlent::ProcSockets {
namespace {

using Parsing::forEachLine;
using ProcFiles::readAll;

constexpr unsigned tcpListen = 10;  // TCP_LISTEN of the kernel's socket states

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool parseHex32(std::string_view s, std::uint32_t& out) {
    if (s.size() != 8) return false;
    out = 0;
    for (char c : s) {
        int v = hexValue(c);
        if (v < 0) return false;
        out = out << 4 | static_cast<std::uint32_t>(v);
    }
    return true;
}

// An address and port as lsof -nP prints them: "127.0.0.1:5173", "[::1]:5173", and "*" for
// the any address. addr holds 4 or 16 bytes in network order.
std::string formatAddress(bool v6, const void* addr, unsigned port) {
    const auto* bytes = static_cast<const unsigned char*>(addr);
    bool any = std::all_of(bytes, bytes + (v6 ? 16 : 4), [](unsigned char b) { return b == 0; });
    std::string out;
    if (any) {
        out += '*';
    } else {
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(v6 ? AF_INET6 : AF_INET, addr, text, sizeof text);
        if (v6) out += '[';
        out += text;
        if (v6) out += ']';
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

// "0100007F:1435" (or 32 hex digits for IPv6) from a /proc/net table.
bool formatEndpoint(std::string_view hexAddr, bool v6, std::string& out) {
    auto colon = hexAddr.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view addr = hexAddr.substr(0, colon), portHex = hexAddr.substr(colon + 1);
    unsigned port = 0;
    auto [pp, pec] = std::from_chars(portHex.data(), portHex.data() + portHex.size(), port, 16);
    if (pec != std::errc() || pp != portHex.data() + portHex.size() || port > 0xFFFF) return false;
    // The kernel prints each address word as a native 32-bit number.
    unsigned char bytes[16] = {};
    std::size_t words = v6 ? 4 : 1;
    if (addr.size() != words * 8) return false;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word;
        if (!parseHex32(addr.substr(w * 8, 8), word)) return false;
        std::memcpy(bytes + w * 4, &word, 4);
    }
    out = formatAddress(v6, bytes, port);
    return true;
}

// The port of an address as formatAddress writes it.
unsigned portOf(std::string_view local) {
    unsigned port = 0;
    auto colon = local.rfind(':');
    if (colon != std::string_view::npos)
        port = Parsing::unsignedDecimal<unsigned>(local.substr(colon + 1)).value_or(0);
    return port;
}

// Splits a table line at runs of spaces into at most N fields.
template <std::size_t N>
std::size_t splitFields(std::string_view line, std::array<std::string_view, N>& fields) {
    std::size_t count = 0, pos = 0;
    while (count < N) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos >= line.size()) break;
        std::size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        fields[count++] = line.substr(pos, end - pos);
        pos = end;
    }
    return count;
}

// False when the table cannot be read.
bool loadInet(int dir, const char* name, bool v6, bool onlyListening,
              std::unordered_map<std::uint64_t, InetSocket>& out, std::string& scratch) {
    if (!readAll(dir, name, scratch, /*untilEof=*/true)) return false;
    parseInetTable(scratch, v6, onlyListening, out);
    return true;
}

// Listening TCP sockets through sock_diag. Reading /proc/net/tcp makes the kernel walk every
// bucket of the established-connections table, which costs milliseconds even when it is nearly
// empty; a dump asking for the LISTEN state alone only walks the listening table.
bool loadListenersNetlink(std::unordered_map<std::uint64_t, InetSocket>& out) {
    UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!sock) return false;
    for (int family : {AF_INET, AF_INET6}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.header.nlmsg_seq = static_cast<unsigned>(family);
        message.request.sdiag_family = static_cast<unsigned char>(family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = 1u << tcpListen;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(sock.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) < 0)
            return false;
        alignas(nlmsghdr) char buf[16384];
        for (DiagReply reply = DiagReply::more; reply != DiagReply::done;) {
            ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            reply = parseDiagReply(buf, static_cast<std::size_t>(n), out);
            if (reply == DiagReply::failed) return false;
        }
    }
    return true;
}

}  // namespace

void parseInetTable(std::string_view text, bool v6, bool onlyListening,
                    std::unordered_map<std::uint64_t, InetSocket>& out) {
    bool first = true;
    forEachLine(text, [&](std::string_view line) {
        if (first) {  // header
            first = false;
            return;
        }
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        std::array<std::string_view, 10> f;
        if (splitFields(line, f) < 10) return;
        bool listening = f[3] == "0A";
        if (onlyListening && !listening) return;
        const std::uint64_t inode = Parsing::unsignedDecimal<std::uint64_t>(f[9]).value_or(0);
        if (inode == 0) return;
        InetSocket sock;
        sock.v6 = v6;
        sock.listening = listening;
        if (!formatEndpoint(f[1], v6, sock.local)) return;
        sock.port = portOf(sock.local);
        std::string remote;
        if (formatEndpoint(f[2], v6, remote) && remote != "*:0") sock.remote = std::move(remote);
        out.emplace(inode, std::move(sock));
    });
}

DiagReply parseDiagReply(const char* data, std::size_t size,
                         std::unordered_map<std::uint64_t, InetSocket>& out) {
    // Walked by hand rather than with NLMSG_NEXT, whose count of what is left wraps round
    // when the last message is not padded to the alignment.
    for (std::size_t offset = 0, step = 0; size - offset >= sizeof(nlmsghdr); offset += step) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(data + offset);
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - offset) break;
        step = NLMSG_ALIGN(h->nlmsg_len);
        if (step > size - offset) step = size - offset;
        if (h->nlmsg_type == NLMSG_DONE) return DiagReply::done;
        if (h->nlmsg_type == NLMSG_ERROR) return DiagReply::failed;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        // A message too short for its record says nothing.
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->idiag_state != tcpListen || m->idiag_inode == 0) continue;
        InetSocket s;
        s.v6 = m->idiag_family == AF_INET6;
        s.listening = true;
        s.port = ntohs(m->id.idiag_sport);
        s.local = formatAddress(s.v6, m->id.idiag_src, s.port);
        out.emplace(m->idiag_inode, std::move(s));
    }
    return DiagReply::more;
}

void SocketTables::load(int pidDir) {
    loaded = true;
    std::string scratch;
    // The process's own network namespace, which is where its sockets live.
    loadInet(pidDir, "net/tcp", false, false, inet, scratch);
    loadInet(pidDir, "net/tcp6", true, false, inet, scratch);
    loadInet(pidDir, "net/udp", false, false, inet, scratch);
    loadInet(pidDir, "net/udp6", true, false, inet, scratch);
    if (!readAll(pidDir, "net/unix", scratch, /*untilEof=*/true)) return;
    bool first = true;
    forEachLine(scratch, [&](std::string_view line) {
        if (first) {
            first = false;
            return;
        }
        // Num RefCount Protocol Flags Type St Inode [Path]
        std::array<std::string_view, 8> f;
        std::size_t n = splitFields(line, f);
        if (n < 7) return;
        auto inode = Parsing::unsignedDecimal<std::uint64_t>(f[6]);
        if (!inode) return;
        std::string name;
        if (n == 8) {
            // The path is the rest of the line and may hold spaces.
            std::size_t start = static_cast<std::size_t>(f[7].data() - line.data());
            name.assign(line.substr(start));
            name += ' ';
        }
        if (f[4] == "0001") {
            name += "type=STREAM";
        } else if (f[4] == "0002") {
            name += "type=DGRAM";
        } else if (f[4] == "0005") {
            name += "type=SEQPACKET";
        } else {
            name += "type=";
            name.append(f[4]);
        }
        unix.emplace(*inode, std::move(name));
    });
}

bool socketInode(std::string_view link, std::uint64_t& inode) {
    constexpr std::string_view prefix = "socket:[";
    if (link.size() < prefix.size() + 2 || link.substr(0, prefix.size()) != prefix ||
        link.back() != ']')
        return false;
    auto value = Parsing::unsignedDecimal<std::uint64_t>(
        link.substr(prefix.size(), link.size() - prefix.size() - 1));
    if (!value) return false;
    inode = *value;
    return true;
}

bool loadListening(int proc, std::unordered_map<std::uint64_t, InetSocket>& listening) {
    if (loadListenersNetlink(listening)) return true;
    listening.clear();
    std::string scratch;
    // A kernel without IPv6 has no tcp6 table; one without either cannot say what listens.
    const bool v4 = loadInet(proc, "net/tcp", false, true, listening, scratch);
    const bool v6 = loadInet(proc, "net/tcp6", true, true, listening, scratch);
    return v4 || v6;
}

}  // namespace vorlent::ProcSockets
