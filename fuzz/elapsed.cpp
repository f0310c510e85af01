// Elapsed-time text of any shape, including values far beyond real uptimes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlent/ScanRules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const double seconds = vorlent::ScanRules::parseElapsed(text);
    if (!std::isfinite(seconds)) std::abort();
    return 0;
}
