#pragma once
// The clean log on disk: one pretty-printed JSON array, oldest first, sorted keys.
// Writers in different processes (the app and the CLI) are coordinated with an exclusive
// flock on a lock file beside the log; under it the file is read again and merged, so no
// writer's events are lost.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "vorlent/CleanEvent.h"

namespace vorlent::CleanLogFile {

inline constexpr std::int64_t retentionCap = 1000;

// $XDG_DATA_HOME/Vorlent/clean-log.json; computing it creates nothing.
std::filesystem::path defaultFileURL();

// The decoded file, or absent when it does not decode (any one bad event spoils it).
std::optional<std::vector<CleanEvent>> decode(std::string_view bytes);
std::string encode(const std::vector<CleanEvent>& events);

// Empty on any failure; capped, oldest first.
std::vector<CleanEvent> load(const std::filesystem::path& file, std::int64_t cap);
// Writes exactly the list, atomically (temp file, fsync, rename, fsync folder). Silent.
void save(const std::vector<CleanEvent>& events, const std::filesystem::path& file);
// Under the lock: reads the file again, puts the new events after the stored ones, caps,
// saves, and returns the list now in the file. An empty list writes nothing.
// Before the first write over a file that exists but does not decode, its bytes are kept
// beside it as clean-log.json.unreadable-<timestamp>. A file that is there but cannot be
// read, or whose bytes cannot be kept, is left alone: nothing is written and the result is
// the new events alone (capped).
std::vector<CleanEvent> append(const std::vector<CleanEvent>& events,
                               const std::filesystem::path& file, std::int64_t cap);

}  // namespace vorlent::CleanLogFile
