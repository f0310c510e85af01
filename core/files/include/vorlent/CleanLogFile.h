#pragma once
// The clean log on disk: one pretty-printed JSON array, oldest first, sorted keys.
// Writers in different processes (the app and the CLI) are coordinated with an exclusive
// flock on a lock file beside the log; under it the file is read again and merged, so no
// writer's events are lost.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlent/CleanEvent.h"
#include "vorlent/ReadResult.h"

namespace vorlent::CleanLogFile {

inline constexpr std::int64_t retentionCap = 1000;
// Whatever cap a caller asks for, a written log keeps at most this many events, none more
// than maxAge older than the newest, and no more bytes than maxFileBytes: well under what the
// reader accepts (SafeFile::defaultMaxBytes), so the writer never makes a log it cannot read
// back, however many escapes the labels need.
inline constexpr std::int64_t maxEvents = 10000;
inline constexpr std::chrono::hours maxAge{24 * 30};
inline constexpr std::size_t maxFileBytes = 2 * 1024 * 1024;

// $XDG_DATA_HOME/Vorlent/clean-log.json; computing it creates nothing.
std::filesystem::path defaultFileURL();

// The decoded file, or absent when it does not decode (any one bad event spoils it).
std::optional<std::vector<CleanEvent>> decode(std::string_view bytes);
std::string encode(const std::vector<CleanEvent>& events);

// Empty on any failure; capped, oldest first.
std::vector<CleanEvent> load(const std::filesystem::path& file, std::int64_t cap);
// The events a written log keeps: capped (at most maxEvents whatever cap says), oldest first,
// none older than maxAge before the newest.
std::vector<CleanEvent> retained(const std::vector<CleanEvent>& events, std::int64_t cap);
// Writes the list, atomically (temp file, fsync, rename, fsync folder), dropping the oldest
// events only where the file would pass maxFileBytes. Silent; writes nothing into a folder that
// is not private to the user (see appendReporting) and never through a link.
void save(const std::vector<CleanEvent>& events, const std::filesystem::path& file);
// Under the lock: reads the file again, puts the new events (in CleanEventCoding::stored form)
// after the stored ones, keeps what retained() keeps, saves, and returns the list now in the
// file. An empty list writes nothing. A stored log too big to read is moved aside whole (as
// clean-log.json.unreadable-<timestamp>) and the log starts over.
// Before the first write over a file that exists but does not decode, its bytes are kept
// beside it as clean-log.json.unreadable-<timestamp>. A file that is there but cannot be
// read, or whose bytes cannot be kept, is left alone: nothing is written and the result is
// the new events alone (capped).
std::vector<CleanEvent> append(const std::vector<CleanEvent>& events,
                               const std::filesystem::path& file, std::int64_t cap);

// How to wait for the writers' lock: block (the CLI), or try once and come back later (the
// tray's main thread, which must never wait on another process).
enum class LockWait { block, tryOnce };

enum class AppendStatus {
    failed,   // nothing written; the error says why
    written,  // the events are in the file
    busy,     // tryOnce found the lock held: nothing written, try again later
};
// value: the list now in the file when written; the new events alone (capped) otherwise.
// error, when failed: "the log cannot be read (a directory, not a file) ...", "cannot write
// ~/.local/share/Vorlent/clean-log.json: No space left on device".
using AppendResult = ReadResult<std::vector<CleanEvent>, AppendStatus>;

// append() that says whether it wrote. An empty list is `written` with the stored events.
// The log's folder must belong to the user and be closed to writes by group and others, or
// nothing is made, read or written there (a failure naming the folder and why); the lock
// file is opened with O_NOFOLLOW, and a log that is a link is a failure, not followed.
AppendResult appendReporting(const std::vector<CleanEvent>& events,
                             const std::filesystem::path& file, std::int64_t cap,
                             LockWait wait = LockWait::block);

}  // namespace vorlent::CleanLogFile
