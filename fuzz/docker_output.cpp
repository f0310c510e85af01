// The Docker client's list, statistics and inspection output, as any bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlent/DockerOutput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& c : vorlent::DockerOutput::parsePS(text)) {
        if (c.id.empty()) __builtin_trap();  // a container always has an ID
    }
    for (const auto& [id, stats] : vorlent::DockerOutput::parseStats(text)) {
        if (id.empty()) __builtin_trap();
    }
    for (const auto& [pid, name] : vorlent::DockerOutput::parseContainerOwners(text)) {
        if (pid <= 0 || name.empty() || name.front() == '/') __builtin_trap();
    }
    // A time that reads back is on the calendar: its date has four digits of year.
    if (auto at = vorlent::DockerOutput::parseTimestamp(text)) {
        const auto days = std::chrono::floor<std::chrono::days>(*at);
        const std::chrono::year_month_day date{days};
        if (!date.ok() || int(date.year()) < -1 || int(date.year()) > 10000) __builtin_trap();
    }
    return 0;
}
