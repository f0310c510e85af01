#include "vorlent/CleanLogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "vorlent/CleanLog.h"
#include "vorlent/Paths.h"

namespace vorlent::CleanLogFile {
namespace {

namespace fs = std::filesystem;

// The app and the CLI both write the log. The lock lives in a file of its own beside the
// log: the log's inode is replaced by every atomic rename, so a lock on it would not hold.
class WriterLock {
  public:
    explicit WriterLock(const fs::path& file) {
        fs::path lockFile = file;
        lockFile += ".lock";
        std::error_code ec;
        if (!file.parent_path().empty()) fs::create_directories(file.parent_path(), ec);
        fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~WriterLock() {
        if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

  private:
    int fd_ = -1;
};

bool isBlank(std::string_view bytes) {
    return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// 20250131T090500Z: sortable and free of characters that some file systems refuse.
std::string compactTimestamp(Timestamp now) {
    std::string iso = CleanEventCoding::formatTimestamp(now);
    std::string out;
    for (char c : iso)
        if (c != '-' && c != ':') out += c;
    return out;
}

// Keeps the bytes of an undecodable log beside it before they are written over. Never
// replaces an earlier copy. False when no copy could be made.
bool keepUnreadable(const fs::path& file, std::string_view bytes) {
    fs::path base = file;
    base += ".unreadable-" + compactTimestamp(std::chrono::system_clock::now());
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path copy = base;
        if (attempt > 0) copy += "-" + std::to_string(attempt);
        int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        bool ok = true;
        std::string_view rest = bytes;
        while (ok && !rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                ok = false;
            else
                rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ok = ::fsync(fd) == 0 && ok;
        ok = ::close(fd) == 0 && ok;
        if (!ok) ::unlink(copy.c_str());
        return ok;
    }
    return false;
}

void saveUnlocked(const std::vector<CleanEvent>& events, const fs::path& file) {
    Paths::writeFileAtomically(file, encode(events));
}

}  // namespace

fs::path defaultFileURL() {
    return Paths::appDataDirectory() / "clean-log.json";
}

std::optional<std::vector<CleanEvent>> decode(std::string_view bytes) {
    auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (json.is_discarded() || !json.is_array()) return std::nullopt;
    std::vector<CleanEvent> events;
    events.reserve(json.size());
    for (const auto& element : json) {
        auto event = CleanEventCoding::decode(element);
        if (!event) return std::nullopt;
        events.push_back(std::move(*event));
    }
    return events;
}

std::string encode(const std::vector<CleanEvent>& events) {
    auto array = nlohmann::json::array();
    for (const auto& event : events) array.push_back(CleanEventCoding::encode(event));
    // nlohmann objects keep their keys sorted. Labels come from folder names, which need not
    // be UTF-8: replace what is not rather than fail the whole save.
    return array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::vector<CleanEvent> load(const fs::path& file, std::int64_t cap) {
    auto bytes = Paths::readFile(file);
    if (!bytes) return {};
    auto events = decode(*bytes);
    if (!events) return {};
    return CleanLog::capped(*events, cap);
}

void save(const std::vector<CleanEvent>& events, const fs::path& file) {
    WriterLock lock(file);
    saveUnlocked(events, file);
}

std::vector<CleanEvent> append(const std::vector<CleanEvent>& events, const fs::path& file,
                               std::int64_t cap) {
    if (events.empty()) return load(file, cap);

    WriterLock lock(file);
    std::vector<CleanEvent> merged;
    std::error_code ec;
    bool exists = fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec;
    if (auto bytes = Paths::readFile(file)) {
        if (auto stored = decode(*bytes)) {
            merged = std::move(*stored);
        } else if (!isBlank(*bytes) && !keepUnreadable(file, *bytes)) {
            // Writing now would destroy the only copy of the user's history.
            return CleanLog::capped(events, cap);
        }
    } else if (exists) {
        // There, but unreadable to us: leave it alone rather than replace what we cannot see.
        return CleanLog::capped(events, cap);
    }
    merged.insert(merged.end(), events.begin(), events.end());
    merged = CleanLog::capped(merged, cap);
    saveUnlocked(merged, file);
    return merged;
}

}  // namespace vorlent::CleanLogFile
