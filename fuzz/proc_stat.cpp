// Any /proc/PID/stat text: the parser must not crash, and the command name it gives is a part
// of the line, between the first '(' and the last ')'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlent/Kill.h"
#include "vorlent/ProcFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    vorlent::ProcFiles::Stat st;
    if (vorlent::ProcFiles::parseStat(line, st)) {
        const std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string_view::npos || close == std::string_view::npos) std::abort();
        if (st.comm != line.substr(open + 1, close - open - 1)) std::abort();
    }
    for (long hz : {0L, 100L, 1000L}) {
        const auto start = vorlent::Kill::parseStatStartTime(line, hz);
        if (start && (hz <= 0 || start->usec < 0 || start->usec >= 1000000)) std::abort();
    }
    return 0;
}
