#pragma once
// Pure operations on the clean log's events: the week's figures and the retention cap.

#include <cstdint>
#include <string>
#include <vector>

#include "vorlent/CleanEvent.h"

namespace vorlent::CleanLog {

struct KindCount {
    std::string kind;
    std::int64_t count = 0;
    bool operator==(const KindCount&) const = default;
};

struct Stats {
    std::int64_t count = 0;
    std::int64_t ramReclaimedKB = 0;
    std::vector<KindCount> topKinds;  // count descending, then kind in code-point order
    bool operator==(const Stats&) const = default;
};

inline constexpr double sevenDays = 604800.0;

Stats stats(const std::vector<CleanEvent>& events, Timestamp now, double window);
// Oldest first (stable by timestamp), at most the newest `cap`; empty for cap < 1.
std::vector<CleanEvent> capped(const std::vector<CleanEvent>& events, std::int64_t cap);

}  // namespace vorlent::CleanLog
