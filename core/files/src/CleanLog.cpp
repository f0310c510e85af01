/*
 * Sums up the events of a time window and trims a list to its newest entries. Both functions leave
 * the list they are given unchanged and accept its events in whatever order they come.
 */
#include "vorlent/CleanLog.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

namespace vorlent::CleanLog {

Stats stats(const std::vector<CleanEvent>& events, Timestamp now, double window) {
    Stats result;
    if (!(window >= 0)) return result;  // negative or NaN: an empty window
    // now - window without overflowing the clock's range; exact for whole-second windows.
    using Ticks = Timestamp::duration;
    double windowTicks = window * (double(Ticks::period::den) / double(Ticks::period::num));
    // The distance from the clock's minimum to now, in double because the integer difference could
    // overflow. A window at least this long, even an infinite one, starts at the minimum, so
    // llround only gets values that fit.
    double room = double(now.time_since_epoch().count()) - double(Ticks::min().count());
    Timestamp cutoff = windowTicks >= room
                           ? Timestamp::min()
                           : now - Ticks(static_cast<Ticks::rep>(std::llround(windowTicks)));
    std::map<std::string, std::int64_t> perKind;  // std::string orders bytes, so code points
    for (const auto& event : events) {
        if (event.timestamp < cutoff || event.timestamp > now) continue;
        ++result.count;
        // A hand-edited log can hold sizes whose sum does not fit: saturate.
        if (__builtin_add_overflow(result.ramReclaimedKB, event.rssKB, &result.ramReclaimedKB))
            result.ramReclaimedKB = event.rssKB > 0 ? std::numeric_limits<std::int64_t>::max()
                                                    : std::numeric_limits<std::int64_t>::min();
        ++perKind[event.kind];
    }
    for (const auto& [kind, count] : perKind) result.topKinds.push_back({kind, count});
    // The map yields kinds in name order and the stable sort keeps it among equal counts: a 2, b
    // 2, c 5 becomes c, a, b.
    std::stable_sort(result.topKinds.begin(), result.topKinds.end(),
                     [](const KindCount& a, const KindCount& b) { return a.count > b.count; });
    return result;
}

std::vector<CleanEvent> capped(const std::vector<CleanEvent>& events, std::int64_t cap) {
    if (cap < 1) return {};
    std::vector<CleanEvent> sorted = events;
    std::stable_sort(sorted.begin(), sorted.end(), [](const CleanEvent& a, const CleanEvent& b) {
        return a.timestamp < b.timestamp;
    });
    // Five events with a cap of three lose the first two; among equal timestamps, those earlier in
    // the input go first.
    if (static_cast<std::int64_t>(sorted.size()) > cap)
        sorted.erase(sorted.begin(), sorted.end() - cap);
    return sorted;
}

}  // namespace vorlent::CleanLog
