// The user's ports file from arbitrary bytes: never throws, never loses a built-in port.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vorlent/PortRegistry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    const vorlent::PortSet& builtIn = vorlent::PortRegistry::registeredPorts();
    vorlent::PortSet merged = vorlent::PortRegistry::mergedPorts(builtIn, bytes);
    for (auto port : builtIn) {
        if (!merged.contains(port)) __builtin_trap();
    }
    return 0;
}
