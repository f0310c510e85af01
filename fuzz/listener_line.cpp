// One line of `lsof -nPi -sTCP:LISTEN`, and a whole output of such lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorlent/PortRegistry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const vorlent::PortSet& ports = vorlent::PortRegistry::registeredPorts();
    auto hit = vorlent::PortRegistry::parseListenerLine(text, ports);
    // The parser was given the registered ports, so a hit on any other is a failure.
    if (hit && !ports.contains(hit->second)) __builtin_trap();
    const auto all = vorlent::PortRegistry::parseListeners(text);
    // Filtering may only narrow: each process must come from the parsed listeners with a port
    // left, and each port must be registered and held by that same process.
    for (const auto& [pid, held] : vorlent::PortRegistry::listeningPorts(all, ports)) {
        if (held.empty() || !all.contains(pid)) __builtin_trap();
        for (auto port : held)
            if (!ports.contains(port) || !all.at(pid).contains(port)) __builtin_trap();
    }
    return 0;
}
