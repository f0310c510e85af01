#pragma once
// A record of one cleaned process, and its timestamp's text form in the clean log.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vorlent/CwdResolver.h"
#include "vorlent/ProcessItem.h"

namespace vorlent {

using Timestamp = std::chrono::system_clock::time_point;

// One process that was cleaned with a confirmed outcome.
struct CleanEvent {
    std::string kind;  // kind raw value, or a custom rule's label
    std::string projectLabel;
    std::int64_t rssKB = 0;
    Timestamp timestamp{};
    bool operator==(const CleanEvent&) const = default;
};

namespace CleanEventCoding {
// ISO 8601 UTC without fraction: 2025-01-31T09:05:00Z (the fraction is dropped).
std::string formatTimestamp(Timestamp t);
// Accepts exactly YYYY-MM-DDTHH:MM:SSZ; absent for anything else (fractions included).
std::optional<Timestamp> parseTimestamp(std::string_view text);
nlohmann::json encode(const CleanEvent& event);
// Needs all four keys with their types; other keys are ignored.
std::optional<CleanEvent> decode(const nlohmann::json& object);
// The longest kind or project label the log stores, in bytes. Folder names and commands can
// be very long, and every control character in them takes six bytes in JSON.
inline constexpr std::size_t maxStoredTextBytes = 1024;
// The event as the log stores it: kind and project label cut to maxStoredTextBytes, at the
// end of a whole UTF-8 character.
CleanEvent stored(CleanEvent event);
}  // namespace CleanEventCoding

// The event for an item that was ended: its kind's raw value (a custom item: its rule's
// label, else the custom kind's label), the project label of its working directory (else its
// display path), its memory as the scan measured it, and `now`.
CleanEvent makeCleanEvent(const ProcessItem& item, const CwdMap& cwds, Timestamp now);

}  // namespace vorlent
