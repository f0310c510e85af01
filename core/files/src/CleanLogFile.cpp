#include "vorlent/CleanLogFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "vorlent/CleanLog.h"
#include "vorlent/Paths.h"
#include "vorlent/SafeFile.h"
#include "vorlent/UniqueFd.h"

namespace vorlent::CleanLogFile {
namespace {

namespace fs = std::filesystem;

// The app and the CLI both write the log. The lock lives in a file of its own beside the
// log: the log's inode is replaced by every atomic rename, so a lock on it would not hold.
class WriterLock {
  public:
    WriterLock(int folderFd, const std::string& name, LockWait wait) {
        const std::string lockName = name + ".lock";
        // No link is followed: a link planted there could point the lock's O_CREAT anywhere.
        fd_.reset(::openat(folderFd, lockName.c_str(),
                           O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        if (!fd_) {
            failure_ = std::string("cannot open the lock file: ") + std::strerror(errno);
            return;
        }
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            failure_ = "the lock file is not a regular file";
            release();
            return;
        }
        const int operation = wait == LockWait::tryOnce ? LOCK_EX | LOCK_NB : LOCK_EX;
        while (::flock(fd_.get(), operation) != 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK)
                busy_ = true;
            else
                failure_ = std::string("cannot lock the log: ") + std::strerror(errno);
            release();
            return;
        }
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    bool held() const { return static_cast<bool>(fd_); }
    bool busy() const { return busy_; }
    const std::string& failure() const { return failure_; }

  private:
    void release() { fd_.reset(); }  // closing the last descriptor releases the lock
    UniqueFd fd_;
    bool busy_ = false;
    std::string failure_;
};

bool isBlank(std::string_view bytes) {
    return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Keeps the bytes of an undecodable log beside it before they are written over. Never
// replaces an earlier copy. False when no copy could be made.
bool keepUnreadable(int folderFd, const std::string& name, std::string_view bytes) {
    std::string base =
        name + ".unreadable-" + SafeFile::compactTimestamp(std::chrono::system_clock::now());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string copy = base;
        if (attempt > 0) copy += "-" + std::to_string(attempt);
        UniqueFd fd(::openat(folderFd, copy.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            return false;
        }
        bool ok = true;
        std::string_view rest = bytes;
        while (ok && !rest.empty()) {
            ssize_t n = ::write(fd.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                ok = false;
            else
                rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ok = ::fsync(fd.get()) == 0 && ok;
        ok = fd.close() && ok;
        if (!ok) ::unlinkat(folderFd, copy.c_str(), 0);
        return ok;
    }
    return false;
}

// A log too big for the reader (written by an older version) is moved aside whole, so the
// history is kept and the log starts over instead of refusing every event from now on.
bool setAsideTooBig(int folderFd, const std::string& name) {
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) <= SafeFile::defaultMaxBytes)
        return false;
    std::string base =
        name + ".unreadable-" + SafeFile::compactTimestamp(std::chrono::system_clock::now());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string aside = base;
        if (attempt > 0) aside += "-" + std::to_string(attempt);
        if (::renameat2(folderFd, name.c_str(), folderFd, aside.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

// The newest events whose encoded form fits the byte budget, oldest first. Each event is
// measured as it will be written (escapes and indentation included), with room to spare.
std::vector<CleanEvent> withinBudget(std::vector<CleanEvent> events, std::size_t budget) {
    std::size_t total = 4;  // "[\n", "]\n"
    std::size_t keep = 0;
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        const std::size_t size = CleanEventCoding::encode(*it)
                                     .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                                     .size() +
                                 32;
        if (total + size > budget) break;
        total += size;
        ++keep;
    }
    events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(keep));
    return events;
}

// Encodes, then checks what the reader will see: the file must never be one it refuses.
std::optional<std::string> encodeWithinBudget(std::vector<CleanEvent>& events) {
    events = withinBudget(std::move(events), maxFileBytes);
    for (;;) {
        std::string bytes = encode(events);
        if (bytes.size() <= maxFileBytes) return bytes;
        if (events.empty()) return std::nullopt;
        events.erase(events.begin(),
                     events.begin() +
                         static_cast<std::ptrdiff_t>(std::max<std::size_t>(1, events.size() / 10)));
    }
}

Outcome saveUnlocked(std::vector<CleanEvent>& events, int folderFd, const fs::path& file) {
    try {
        auto bytes = encodeWithinBudget(events);
        if (!bytes) return Outcome{{}, "the log could not be encoded"};
        return Paths::writeFileAtomicallyAt(folderFd, file.filename().string(), *bytes, file);
    } catch (...) {
        return Outcome{{}, "out of memory"};
    }
}

// The log's folder, made when missing, and refused when another user could change what is in
// it: a link planted there would turn the log's write into a write over the link's target.
SafeFile::Folder logFolder(const fs::path& file) {
    return SafeFile::openPrivateFolder(file.parent_path(), true);
}

bool isLink(int folderFd, const std::string& name) {
    struct stat st {};
    return ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

fs::path defaultFileURL() {
    return Paths::appDataDirectory() / "clean-log.json";
}

std::optional<std::vector<CleanEvent>> decode(std::string_view bytes) {
    auto parsed = SafeFile::parseJSON(bytes);
    if (parsed.failed() || !parsed.value.is_array()) return std::nullopt;
    const auto& json = parsed.value;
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
    auto folder = logFolder(file);
    if (!folder) return;
    const std::string name = file.filename().string();
    WriterLock lock(folder.fd.get(), name, LockWait::block);
    if (!lock.held() || isLink(folder.fd.get(), name)) return;
    auto kept = events;
    saveUnlocked(kept, folder.fd.get(), file);
}

std::vector<CleanEvent> append(const std::vector<CleanEvent>& events, const fs::path& file,
                               std::int64_t cap) {
    return appendReporting(events, file, cap).value;
}

std::vector<CleanEvent> retained(const std::vector<CleanEvent>& events, std::int64_t cap) {
    auto kept = CleanLog::capped(events, std::min(cap, maxEvents));
    if (kept.empty()) return kept;
    // Measured from the newest event rather than the clock: a clock set wrong for a moment
    // must not empty the log.
    const Timestamp oldest = kept.back().timestamp - maxAge;
    kept.erase(kept.begin(), std::find_if(kept.begin(), kept.end(), [&](const CleanEvent& e) {
                   return e.timestamp >= oldest;
               }));
    return kept;
}

AppendResult appendReporting(const std::vector<CleanEvent>& events, const fs::path& file,
                             std::int64_t cap, LockWait wait) {
    AppendResult result;
    if (events.empty()) {
        result.status = AppendStatus::written;
        result.value = load(file, cap);
        return result;
    }
    std::vector<CleanEvent> fresh;
    fresh.reserve(events.size());
    for (const auto& event : events) fresh.push_back(CleanEventCoding::stored(event));
    result.value = CleanLog::capped(fresh, cap);
    auto fail = [&result, &file](std::string why) {
        result.status = AppendStatus::failed;
        result.error = why.empty() ? "cannot write " + file.string() : std::move(why);
        return result;
    };

    // Nothing is made, read or written in a folder that someone else could change.
    auto folder = logFolder(file);
    if (!folder) return fail("cannot write " + file.string() + ": " + folder.failure);
    const int dir = folder.fd.get();
    const std::string name = file.filename().string();
    WriterLock lock(dir, name, wait);
    if (lock.busy()) {
        result.status = AppendStatus::busy;
        return result;
    }
    // Writing without the lock could drop what another writer adds at the same moment.
    if (!lock.held()) return fail(lock.failure());

    // No one links a log: a link here is refused before it is read, copied or replaced.
    if (isLink(dir, name))
        return fail("cannot write " + file.string() + ": it is a link, which is not followed");
    std::vector<CleanEvent> merged;
    auto read = SafeFile::readAt(dir, name);
    switch (read.status) {
        case SafeFile::FileStatus::missing:
            break;
        case SafeFile::FileStatus::unreadable:
            if (setAsideTooBig(dir, name)) break;
            // There, but unreadable to us: leave it alone rather than replace what we cannot see.
            return fail("the log cannot be read (" + read.error + ") and is left as it is");
        case SafeFile::FileStatus::ok:
            if (auto stored = decode(read.value)) {
                merged = std::move(*stored);
            } else if (!isBlank(read.value) && !keepUnreadable(dir, name, read.value)) {
                // Writing now would destroy the only copy of the user's history.
                return fail("the log does not decode and no copy of it could be kept");
            }
            break;
    }
    merged.insert(merged.end(), fresh.begin(), fresh.end());
    merged = retained(merged, cap);
    if (auto saved = saveUnlocked(merged, dir, file); saved.failed()) return fail(saved.error);
    result.status = AppendStatus::written;
    result.value = std::move(merged);
    return result;
}

}  // namespace vorlent::CleanLogFile
