/*
 * Turns sizes, ages, percentages and times into short display strings. Most are plain arithmetic
 * with fixed English units; the relative time picks a unit and a whole amount here and leaves the
 * wording to ICU in the default locale. No state is kept between calls.
 */
#include "vorlent/engine/Formatting.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace vorlent::Formatting {

std::string ramString(std::int64_t kb) {
    if (kb < 1024) return std::to_string(kb) + " KB";
    // Integer division drops the remainder, so 2047 KB reads "1 MB".
    return std::to_string(kb / 1024) + " MB";
}

std::string ageString(double seconds) {
    auto s = static_cast<std::int64_t>(seconds);  // toward zero
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return std::to_string(s / 60) + "m";
    // Days are tested before the hours below, which then cover 3600 to 86399 seconds. Each unit is
    // cut, not rounded: 7199 seconds is "1h".
    if (s >= 86400) return std::to_string(s / 86400) + "d";
    return std::to_string(s / 3600) + "h";
}

std::string cpuString(double percent) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f%%", percent);
    return buffer;
}

std::string byteCountString(std::int64_t bytes) {
    if (bytes < 1024 && bytes > -1024)
        return std::to_string(bytes) + (bytes == 1 || bytes == -1 ? " byte" : " bytes");
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Stops at the last unit, so the index stays inside the table. For 1572864 bytes the value
    // starts at 1536 KB and one more division gives 1.5 MB.
    while (std::fabs(value) >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    // One decimal, dropped when it is zero: 1.5 MB, 2 MB.
    char buffer[64];
    double rounded = std::round(value * 10.0) / 10.0;
    if (rounded == std::floor(rounded))
        std::snprintf(buffer, sizeof buffer, "%.0f %s", rounded, units[unit]);
    else
        std::snprintf(buffer, sizeof buffer, "%.1f %s", rounded, units[unit]);
    return buffer;
}

std::string relativeTimeString(Timestamp then, Timestamp now) {
    using namespace std::chrono;
    double diff = duration<double>(then - now).count();  // negative: in the past
    double magnitude = std::fabs(diff);
    URelativeDateTimeUnit unit;
    // Truncation goes toward zero on both sides of now: 90 minutes ago is -5400 seconds, or -1.5
    // hours, and becomes -1 hour. Months count as 30 days and years as 365, so 364 days ago is 12
    // months.
    double amount;
    // The largest unit that fits at least once, as a whole number of it.
    if (magnitude < 60) {
        unit = UDAT_REL_UNIT_SECOND;
        amount = std::trunc(diff);
    } else if (magnitude < 3600) {
        unit = UDAT_REL_UNIT_MINUTE;
        amount = std::trunc(diff / 60);
    } else if (magnitude < 86400) {
        unit = UDAT_REL_UNIT_HOUR;
        amount = std::trunc(diff / 3600);
    } else if (magnitude < 7 * 86400) {
        unit = UDAT_REL_UNIT_DAY;
        amount = std::trunc(diff / 86400);
    } else if (magnitude < 30 * 86400) {
        unit = UDAT_REL_UNIT_WEEK;
        amount = std::trunc(diff / (7 * 86400));
    } else if (magnitude < 365 * 86400) {
        unit = UDAT_REL_UNIT_MONTH;
        amount = std::trunc(diff / (30 * 86400));
    } else {
        unit = UDAT_REL_UNIT_YEAR;
        amount = std::trunc(diff / (365 * 86400));
    }
    // Truncating -0.4 gives -0.0, which compares equal to 0 and is replaced here.
    if (amount == 0) amount = 0;  // no "-0"
    // ICU calls do nothing when handed a failed status, so it must start out clear. Either failure
    // below yields an empty string.
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icu::Locale::getDefault(), nullptr, UDAT_STYLE_SHORT,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString text;
    formatter.formatNumeric(amount, unit, text, status);
    if (U_FAILURE(status)) return {};
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace vorlent::Formatting
