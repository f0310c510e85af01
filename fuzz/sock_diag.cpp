// Any datagram as a sock_diag dump might answer: the parser reads only inside it, and every
// socket it keeps is a listening one with an inode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "vorlent/ProcSockets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A datagram as recv leaves it: exactly as long as it is, so that the sanitizer sees any
    // read past its end, and aligned (the allocator aligns to 16 bytes).
    const auto buffer = std::make_unique<char[]>(size);
    char* bytes = buffer.get();
    if (size) std::memcpy(bytes, data, size);
    std::unordered_map<std::uint64_t, vorlent::ProcSockets::InetSocket> sockets;
    (void)vorlent::ProcSockets::parseDiagReply(bytes, size, sockets);
    for (const auto& [inode, socket] : sockets) {
        if (inode == 0 || !socket.listening || socket.port > 65535) std::abort();
    }
    return 0;
}
