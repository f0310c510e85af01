// The clean-log decoder on any bytes: it must never throw or crash, and what it accepts must
// survive a write and a read unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlent/CleanLogFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto events = vorlent::CleanLogFile::decode(bytes);
    if (!events) return 0;
    // The parser admits only well-formed UTF-8, so everything accepted must come back as is.
    auto again = vorlent::CleanLogFile::decode(vorlent::CleanLogFile::encode(*events));
    if (!again || *again != *events) __builtin_trap();
    return 0;
}
