/*
 * Turns raw numbers and timestamps into short display text: memory, ages, CPU load, byte counts
 * and relative times. The functions keep no state of their own. Numbers with decimals go through
 * one locale-independent helper, and ages are first reduced to whole seconds by a clamping
 * conversion. Relative times differ: ICU words them in its current default locale.
 */
#include "vorlent/Formatting.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

namespace vorlent::Formatting {

// Megabytes are rounded down, so 2047 KB reads "1 MB"; negative amounts stay in KB.
std::string ramString(std::int64_t kb) {
    if (kb < 1024) return std::to_string(kb) + " KB";
    return std::to_string(kb / 1024) + " MB";
}

namespace {
// "%.{decimals}f" in the C locale, whatever the process locale (the tray app sets the user's).
std::string fixed(double value, int decimals) {
    char buffer[64];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // A value too long for the 64 characters, such as 1e70, gives "?" instead of a cut-off number.
    if (ec != std::errc()) return "?";
    return std::string(buffer, end);
}
}  // namespace

std::int64_t wholeSeconds(double seconds) {
    if (!(seconds > 0)) return 0;  // also NaN
    // 2^63 is the first double beyond the range; it and everything above clamp.
    if (seconds >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    // Only values above 0 and below 2^63 get here, which keeps the cast defined; it drops the
    // fraction, so 59.9 gives 59.
    return static_cast<std::int64_t>(seconds);
}

std::string ageString(double seconds) {
    const std::int64_t s = wholeSeconds(seconds);
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return std::to_string(s / 60) + "m";
    // Days must be tested before the hours fallback: 90000 seconds gives "1d", 7200 gives "2h".
    if (s >= 86400) return std::to_string(s / 86400) + "d";
    return std::to_string(s / 3600) + "h";
}

std::string cpuString(double percent) {
    return fixed(percent, 1) + "%";
}

std::string byteCountString(std::int64_t bytes) {
    if (bytes < 1024 && bytes > -1024)
        return std::to_string(bytes) + (bytes == 1 || bytes == -1 ? " byte" : " bytes");
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Comparing magnitudes lets negative counts scale too. 1572864 bytes enter as 1536 KB and
    // leave as 1.5 MB; the index check keeps the loop inside the table.
    while (std::fabs(value) >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    // One decimal, dropped when it is zero: 1.5 MB, 2 MB.
    double rounded = std::round(value * 10.0) / 10.0;
    return fixed(rounded, rounded == std::floor(rounded) ? 0 : 1) + " " + units[unit];
}

std::string relativeTimeString(Timestamp then, Timestamp now) {
    using namespace std::chrono;
    double diff = duration<double>(then - now).count();  // negative: in the past
    double magnitude = std::fabs(diff);
    URelativeDateTimeUnit unit;
    double amount;
    // The largest unit that fits at least once, as a whole number of it.
    if (magnitude < 60) {
        unit = UDAT_REL_UNIT_SECOND;
        amount = std::trunc(diff);
    } else if (magnitude < 3600) {
        unit = UDAT_REL_UNIT_MINUTE;
        // Truncation goes toward zero, so 90 seconds ago is -1 minute, not -2.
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
        // With 30-day months, 364 days still give 12 months.
        amount = std::trunc(diff / (30 * 86400));
    } else {
        unit = UDAT_REL_UNIT_YEAR;
        amount = std::trunc(diff / (365 * 86400));
    }
    // -0.4 truncates to negative zero, which compares equal to 0, so this assignment removes the
    // sign.
    if (amount == 0) amount = 0;  // no "-0"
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
