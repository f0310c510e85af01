#pragma once
// The one way Vorlent reads its own files (preferences, ports, the clean log). Such a file may
// be anything by the time we look: a link a dotfile manager made, a FIFO, a device, a
// directory, a huge file, JSON nested without end. Only a regular file (after following
// links) of bounded size is read, without ever blocking on open, and JSON is depth-checked
// before it is decoded; anything else is "unreadable" with a reason a person can act on.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vorlent/ReadResult.h"
#include "vorlent/UniqueFd.h"

namespace vorlent::SafeFile {

inline constexpr std::size_t defaultMaxBytes = 4 * 1024 * 1024;
inline constexpr int defaultMaxJSONDepth = 64;

// A missing file is no failure (there is simply nothing yet); one that is there but cannot be
// read is, and whatever stands there must not be replaced.
enum class FileStatus { unreadable, missing, ok };
// value: the whole file when ok. error: why, when unreadable ("permission denied", "a FIFO, not
// a file").
using FileRead = ReadResult<std::string, FileStatus>;

// Opens with O_NONBLOCK | O_CLOEXEC | O_NOCTTY, follows links, accepts only a regular file of
// at most maxBytes. A missing file (ENOENT with nothing at the path) is `missing`; a link to
// nothing is `unreadable`, since replacing it would replace the user's link.
FileRead read(const std::filesystem::path& file, std::size_t maxBytes = defaultMaxBytes);

// The same, for a name inside an open folder (see openPrivateFolder): the folder cannot be
// swapped between the check and the read.
FileRead readAt(int folderFd, const std::filesystem::path& name,
                std::size_t maxBytes = defaultMaxBytes);

// A folder Vorlent may keep its files in: it belongs to the effective user and neither group
// nor others may write to it, so no one else can plant a link or a file there.
struct Folder {
    UniqueFd fd;          // the folder, opened O_DIRECTORY; closed when failure is set
    std::string failure;  // "/x/Vorlent belongs to user 65534, not to this user"
    explicit operator bool() const { return static_cast<bool>(fd); }
};
// Opens folder (following links to it: what counts is the folder reached) and checks it.
// With createMissing, a missing folder is made with mode 0700 (its missing parents with the
// usual mode).
Folder openPrivateFolder(const std::filesystem::path& folder, bool createMissing);
// Why a folder with this owner and mode is not private to the user; absent when it is.
std::optional<std::string> folderProblem(const std::filesystem::path& folder, unsigned owner,
                                         unsigned mode);

// The reason the text nests arrays and objects deeper than maxDepth, or absent. A linear scan
// that knows strings and escapes; it never recurses.
std::optional<std::string> depthProblem(std::string_view text, int maxDepth = defaultMaxJSONDepth);
// Strict JSON (no comments, no trailing commas, valid UTF-8) within the depth cap; failed when
// the text does not decode. Never throws.
ReadResult<nlohmann::json> parseJSON(std::string_view text, int maxDepth = defaultMaxJSONDepth);

// 20250131T090500Z: sortable and free of characters that some file systems refuse.
std::string compactTimestamp(std::chrono::system_clock::time_point now);
// Renames file to <file>.unreadable-<compactTimestamp(now)> (with -1, -2, ... when taken),
// never replacing anything. Works for what cannot be read (mode 000, a FIFO, a directory)
// and moves a link rather than its target. The new path, or absent when nothing was moved.
std::optional<std::filesystem::path> setAside(const std::filesystem::path& file,
                                              std::chrono::system_clock::time_point now);

}  // namespace vorlent::SafeFile
