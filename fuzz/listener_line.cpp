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
    if (hit && !ports.contains(hit->second)) __builtin_trap();
    if (vorlent::PortRegistry::parsePIDAndPort(text, ports) !=
        (hit ? std::optional<vorlent::Pid>(hit->first) : std::nullopt))
        __builtin_trap();
    (void)vorlent::PortRegistry::listeningPorts(std::string(text));
    return 0;
}
