/*
 * Turns logged clean events into display text: a summary strip for the last seven days and rows
 * for the latest events. Both name kinds through kindName, and the caller passes in the current
 * time, so the same input gives the same text.
 */
#include "vorlent/engine/CleanedView.h"

#include <algorithm>

#include "vorlent/Formatting.h"
#include "vorlent/ProcessItem.h"

namespace vorlent::CleanedView {

std::string kindName(std::string_view storedKind) {
    if (auto kind = ProcessKinds::fromRawValue(storedKind))
        return std::string(ProcessKinds::label(*kind));
    // A stored kind that matches no known one is shown as it was logged.
    return std::string(storedKind);
}

std::string kindChip(const CleanLog::KindCount& count) {
    return kindName(count.kind) + " ×" + std::to_string(count.count);
}

StatsStrip statsStrip(const std::vector<CleanEvent>& events, Timestamp now) {
    auto stats = CleanLog::stats(events, now, CleanLog::sevenDays);
    StatsStrip strip;
    strip.countText = std::to_string(stats.count) + " cleaned";
    strip.reclaimedText = "~" + Formatting::ramString(stats.ramReclaimedKB) + " reclaimed";
    for (std::size_t i = 0; i < stats.topKinds.size() && i < chipLimit; ++i)
        strip.kindChips.push_back(kindChip(stats.topKinds[i]));
    return strip;
}

// Walks back from the end of the log, so the last recorded event comes first; timestamps are not
// compared. The min keeps a short log from being read past its start.
std::vector<CleanEvent> recentEvents(const std::vector<CleanEvent>& events) {
    auto n = std::min(events.size(), recentLimit);
    return std::vector<CleanEvent>(events.rbegin(), events.rbegin() + static_cast<long>(n));
}

RecentRow recentRow(const CleanEvent& event, Timestamp now) {
    return {kindName(event.kind), event.projectLabel, Formatting::ramString(event.rssKB),
            Formatting::relativeTimeString(event.timestamp, now)};
}

}  // namespace vorlent::CleanedView
