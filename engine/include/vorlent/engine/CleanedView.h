#pragma once
// The Cleaned tab's texts, from the clean-log store's events. Pure.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vorlent/CleanEvent.h"
#include "vorlent/CleanLog.h"

namespace vorlent::CleanedView {

inline constexpr const char* emptyText = "No cleaned processes yet.";
inline constexpr const char* statsTitle = "This week";
inline constexpr const char* recentTitle = "Recently cleaned";
inline constexpr std::size_t recentLimit = 50;
inline constexpr std::size_t chipLimit = 3;

struct StatsStrip {
    std::string countText;               // "3 cleaned"
    std::string reclaimedText;           // "~2 MB reclaimed"
    std::vector<std::string> kindChips;  // at most three: "Next.js ×2"
    bool operator==(const StatsStrip&) const = default;
};

struct RecentRow {
    std::string name;  // kind label, or the stored text
    std::string projectLabel;
    std::string ram;           // "12 MB"
    std::string relativeTime;  // "5 min. ago"
    bool operator==(const RecentRow&) const = default;
};

// The kind's label for a stored raw value ("nextjs" -> "Next.js"), else the text as stored.
std::string kindName(std::string_view storedKind);
std::string kindChip(const CleanLog::KindCount& count);
// Statistics of the seven days before now.
StatsStrip statsStrip(const std::vector<CleanEvent>& events, Timestamp now);
// The newest 50 events, newest first.
std::vector<CleanEvent> recentEvents(const std::vector<CleanEvent>& events);
RecentRow recentRow(const CleanEvent& event, Timestamp now);

}  // namespace vorlent::CleanedView
