#include "vorlent/CleanLogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
    WriterLock(const fs::path& file, LockWait wait) {
        fs::path lockFile = file;
        lockFile += ".lock";
        std::error_code ec;
        if (!file.parent_path().empty()) fs::create_directories(file.parent_path(), ec);
        // No link is followed: a link planted there could point the lock's O_CREAT anywhere.
        fd_.reset(
            ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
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
bool keepUnreadable(const fs::path& file, std::string_view bytes) {
    fs::path base = file;
    base += ".unreadable-" + SafeFile::compactTimestamp(std::chrono::system_clock::now());
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path copy = base;
        if (attempt > 0) copy += "-" + std::to_string(attempt);
        UniqueFd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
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
        if (!ok) ::unlink(copy.c_str());
        return ok;
    }
    return false;
}

bool saveUnlocked(const std::vector<CleanEvent>& events, const fs::path& file,
                  std::string* whyNot = nullptr) {
    try {
        return Paths::writeFileAtomically(file, encode(events), whyNot);
    } catch (...) {
        if (whyNot) *whyNot = "out of memory";
        return false;
    }
}

}  // namespace

fs::path defaultFileURL() {
    return Paths::appDataDirectory() / "clean-log.json";
}

std::optional<std::vector<CleanEvent>> decode(std::string_view bytes) {
    auto parsed = SafeFile::parseJSON(bytes);
    if (!parsed.value || !parsed.value->is_array()) return std::nullopt;
    const auto& json = *parsed.value;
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
    WriterLock lock(file, LockWait::block);
    if (lock.held()) saveUnlocked(events, file);
}

std::vector<CleanEvent> append(const std::vector<CleanEvent>& events, const fs::path& file,
                               std::int64_t cap) {
    return appendReporting(events, file, cap).events;
}

AppendResult appendReporting(const std::vector<CleanEvent>& events, const fs::path& file,
                             std::int64_t cap, LockWait wait) {
    AppendResult result;
    if (events.empty()) {
        result.status = AppendResult::Status::written;
        result.events = load(file, cap);
        return result;
    }
    result.events = CleanLog::capped(events, cap);
    auto fail = [&result](std::string why) {
        result.status = AppendResult::Status::failed;
        result.failure = std::move(why);
        return result;
    };

    WriterLock lock(file, wait);
    if (lock.busy()) {
        result.status = AppendResult::Status::busy;
        return result;
    }
    // Writing without the lock could drop what another writer adds at the same moment.
    if (!lock.held()) return fail(lock.failure());

    std::vector<CleanEvent> merged;
    auto read = SafeFile::read(file);
    switch (read.status) {
        case SafeFile::ReadResult::Status::missing:
            break;
        case SafeFile::ReadResult::Status::unreadable:
            // There, but unreadable to us: leave it alone rather than replace what we cannot see.
            return fail("the log cannot be read (" + read.reason + ") and is left as it is");
        case SafeFile::ReadResult::Status::ok:
            if (auto stored = decode(read.bytes)) {
                merged = std::move(*stored);
            } else if (!isBlank(read.bytes) && !keepUnreadable(file, read.bytes)) {
                // Writing now would destroy the only copy of the user's history.
                return fail("the log does not decode and no copy of it could be kept");
            }
            break;
    }
    merged.insert(merged.end(), events.begin(), events.end());
    merged = CleanLog::capped(merged, cap);
    std::string whyNot;
    if (!saveUnlocked(merged, file, &whyNot)) return fail(whyNot);
    result.status = AppendResult::Status::written;
    result.events = std::move(merged);
    return result;
}

}  // namespace vorlent::CleanLogFile
