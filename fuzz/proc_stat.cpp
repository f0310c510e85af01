// Any /proc/PID/stat text: the parser must not crash, and the command name it gives is a part
// of the line, between the first '(' and the last ')'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlent/ProcFiles.h"
#include "vorlent/ProcReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    vorlent::ProcFiles::Stat st;
    if (vorlent::ProcFiles::parseStat(line, st)) {
        const std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string_view::npos || close == std::string_view::npos) std::abort();
        if (st.comm != line.substr(open + 1, close - open - 1)) std::abort();
    }
    // The start time is the stat parser's, in the same clock ticks.
    const auto start = vorlent::ProcReader::parseStatStartTime(line);
    if (start.has_value() != vorlent::ProcFiles::parseStat(line, st)) std::abort();
    if (start && start->ticks != st.startTicks) std::abort();
    return 0;
}
