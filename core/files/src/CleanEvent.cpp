/*
 * Builds the record of a cleaned process and converts it to and from the JSON object the log
 * holds. makeCleanEvent fills a record and passes it through stored, so long labels are already
 * cut when the caller gets it. encode writes the time with formatTimestamp and decode reads it
 * back with parseTimestamp, which takes only that fixed shape. No state is kept between calls, and
 * a field that does not fit makes decode answer absent instead of giving a partial record.
 */
#include "vorlent/CleanEvent.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include <unicode/utf8.h>

namespace vorlent {

namespace CleanEventCoding {
namespace {

// The caller must have checked that text reaches pos + count, since the bounds are not tested
// here. A sign or a space fails like a letter, and the four digits asked for at most cannot
// overflow an int.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::string formatTimestamp(Timestamp t) {
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970, so the time of day is never negative: half
    // a second before the epoch becomes 1969-12-31T23:59:59Z.
    auto secs = floor<seconds>(t);
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    hh_mm_ss hms{secs - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                  int(hms.minutes().count()), int(hms.seconds().count()));
    return buf;
}

std::optional<Timestamp> parseTimestamp(std::string_view text) {
    using namespace std::chrono;
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    if (*h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    // Digits alone would let month 13 or 2025-02-30 through; ok() knows the length of each month,
    // leap years included.
    if (!ymd.ok()) return std::nullopt;
    // Counted in whole seconds, so year 0000 or 9999 still fits and can be compared with the
    // limits before the finer clock unit would overflow.
    sys_seconds tp = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s};
    // The clock counts in nanoseconds: years outside its range (1678 to 2261) do not fit.
    constexpr auto lowest = ceil<seconds>(Timestamp::min().time_since_epoch()).count();
    constexpr auto highest = floor<seconds>(Timestamp::max().time_since_epoch()).count();
    auto count = tp.time_since_epoch().count();
    if (count < lowest || count > highest) return std::nullopt;
    return time_point_cast<Timestamp::duration>(tp);
}

nlohmann::json encode(const CleanEvent& event) {
    return nlohmann::json{{"kind", event.kind},
                          {"projectLabel", event.projectLabel},
                          {"rssKB", event.rssKB},
                          {"timestamp", formatTimestamp(event.timestamp)}};
}

std::optional<CleanEvent> decode(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    auto kind = object.find("kind");
    auto project = object.find("projectLabel");
    auto rss = object.find("rssKB");
    auto stamp = object.find("timestamp");
    if (kind == object.end() || project == object.end() || rss == object.end() ||
        stamp == object.end())
        return std::nullopt;
    if (!kind->is_string() || !project->is_string() || !stamp->is_string()) return std::nullopt;

    std::int64_t rssKB = 0;
    // Tested first because is_number_integer() is also true for unsigned values, and one above the
    // int64 maximum would not survive that branch.
    if (rss->is_number_unsigned()) {
        auto value = rss->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        rssKB = static_cast<std::int64_t>(value);
    } else if (rss->is_number_integer()) {
        rssKB = rss->get<std::int64_t>();
    } else if (rss->is_number_float()) {
        // 2048.0 is an integer written by a lenient hand; 2048.5 is not.
        double value = rss->get<double>();
        // The bounds lie just inside the int64 range of about 9.22e18, because casting a double
        // outside it is undefined.
        if (!std::isfinite(value) || value != std::floor(value) || value < -9.2e18 ||
            value > 9.2e18)
            return std::nullopt;
        rssKB = static_cast<std::int64_t>(value);
    } else {
        return std::nullopt;
    }

    auto timestamp = parseTimestamp(stamp->get_ref<const std::string&>());
    if (!timestamp) return std::nullopt;
    return CleanEvent{kind->get<std::string>(), project->get<std::string>(), rssKB, *timestamp};
}

CleanEvent stored(CleanEvent event) {
    auto shorten = [](std::string& text) {
        if (text.size() <= maxStoredTextBytes) return;
        // Cut, then drop a character the cut left incomplete.
        auto length = static_cast<int32_t>(maxStoredTextBytes);
        // A three-byte character starting at byte 1022 would keep only two of its bytes, so length
        // steps back from 1024 to 1022. Half a character is invalid UTF-8, which the JSON library
        // by default refuses to write.
        U8_TRUNCATE_IF_INCOMPLETE(reinterpret_cast<const uint8_t*>(text.data()), 0, length);
        text.resize(static_cast<std::size_t>(length));
    };
    shorten(event.kind);
    shorten(event.projectLabel);
    return event;
}

}  // namespace CleanEventCoding

CleanEvent makeCleanEvent(const ProcessItem& item, const CwdMap& cwds, Timestamp now) {
    CleanEvent event;
    if (item.kind == ProcessKind::custom) {
        event.kind = item.customLabel ? *item.customLabel
                                      : std::string(ProcessKinds::label(ProcessKind::custom));
    } else {
        event.kind = std::string(ProcessKinds::rawValue(item.kind));
    }
    auto cwd = cwds.find(item.pid);
    event.projectLabel = cwd != cwds.end() ? cwd->second.label : item.displayPath();
    event.rssKB = item.rssKB;
    event.timestamp = now;
    return CleanEventCoding::stored(std::move(event));
}

}  // namespace vorlent
