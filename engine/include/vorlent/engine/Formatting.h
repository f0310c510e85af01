#pragma once
// The small text renderings the popover and the notifications share.

#include <cstdint>
#include <string>

#include "vorlent/CleanEvent.h"

namespace vorlent::Formatting {

// Kilobytes as "512 KB" (below 1024, also 0 and negatives) or whole mebibytes "10 MB".
std::string ramString(std::int64_t kb);
// Whole seconds (toward zero) as "42s", "59m", "23h", "2d". Finite, int64-range input only.
std::string ageString(double seconds);
// "%.1f%%": 12.5%.
std::string cpuString(double percent);
// A 1024-based byte count for notifications: "512 bytes", "1.5 KB", "1.5 MB", "2 GB".
std::string byteCountString(std::int64_t bytes);
// `then` relative to `now` in the user's locale, abbreviated units ("5 min. ago" in English).
std::string relativeTimeString(Timestamp then, Timestamp now);

}  // namespace vorlent::Formatting
