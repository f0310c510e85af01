#pragma once
// The small text renderings of sizes, ages and times, shared by the command line, the popover
// and the notifications. Decimal points are "." whatever the locale.

#include <cstdint>
#include <string>

#include "vorlent/CleanEvent.h"

namespace vorlent::Formatting {

// Seconds cut to a whole number; NaN and negative values give 0, +inf and values beyond the
// 64-bit range the largest value. Ages come from outside (the process table): never trusted.
std::int64_t wholeSeconds(double seconds);
// Kilobytes as "512 KB" (below 1024, also 0 and negatives) or whole mebibytes "10 MB".
std::string ramString(std::int64_t kb);
// wholeSeconds as "42s", "59m", "23h", "2d".
std::string ageString(double seconds);
// "%.1f%%": 12.5%.
std::string cpuString(double percent);
// A 1024-based byte count for notifications: "512 bytes", "1.5 KB", "1.5 MB", "2 GB".
std::string byteCountString(std::int64_t bytes);
// `then` relative to `now` in the user's locale, abbreviated units ("5 min. ago" in English).
std::string relativeTimeString(Timestamp then, Timestamp now);

}  // namespace vorlent::Formatting
