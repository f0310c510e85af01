// Any /proc/net/tcp-like text: the parser must not crash, and every socket it keeps has an
// inode, a local address that ends in its port, and the state asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vorlent/ProcSockets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool v6 : {false, true}) {
        for (bool onlyListening : {false, true}) {
            std::unordered_map<std::uint64_t, vorlent::ProcSockets::InetSocket> sockets;
            vorlent::ProcSockets::parseInetTable(text, v6, onlyListening, sockets);
            for (const auto& [inode, socket] : sockets) {
                if (inode == 0 || socket.v6 != v6) std::abort();
                if (onlyListening && !socket.listening) std::abort();
                if (socket.port > 65535) std::abort();
                if (!socket.local.ends_with(":" + std::to_string(socket.port))) std::abort();
            }
        }
    }
    return 0;
}
