#include "vorlent/engine/CleanLogStore.h"

#include <sys/stat.h>

#include "vorlent/CleanLog.h"

namespace vorlent {

namespace {
// How soon a write that found the lock held is tried again.
constexpr double lockRetrySeconds = 0.25;
}  // namespace

CleanLogStore::CleanLogStore(std::filesystem::path fileURL, std::int64_t cap,
                             std::shared_ptr<MainScheduler> retryOn)
    : fileURL_(std::move(fileURL)), cap_(cap), retryOn_(std::move(retryOn)) {
    seen_ = currentIdentity();
    events_ = CleanLogFile::load(fileURL_, cap_);
}

CleanLogStore::~CleanLogStore() {
    if (retry_) retry_->invalidate();
}

void CleanLogStore::setEvents(std::vector<CleanEvent> events) {
    events_ = std::move(events);
    changed_.notify();
}

void CleanLogStore::record(const CleanEvent& recorded) {
    // The file keeps whole seconds; so does the copy in memory, or it would differ from the
    // file (and from what the next reload brings).
    CleanEvent event = recorded;
    event.timestamp = std::chrono::floor<std::chrono::seconds>(event.timestamp);
    pending_.push_back(event);
    pending_ = CleanLog::capped(pending_, cap_);
    auto kept = events_;
    kept.push_back(event);
    events_ = CleanLog::capped(kept, cap_);
    // One announcement, once the write has merged in what others logged meanwhile.
    flush(true);
    changed_.notify();
}

bool CleanLogStore::flush(bool announced) {
    if (pending_.empty()) return true;
    const auto wait = retryOn_ ? CleanLogFile::LockWait::tryOnce : CleanLogFile::LockWait::block;
    auto before = currentIdentity();
    auto result = CleanLogFile::appendReporting(pending_, fileURL_, cap_, wait);
    using Status = CleanLogFile::AppendResult::Status;
    if (result.status == Status::written) {
        pending_.clear();
        lastFailure_.reset();
        stopRetrying();
        // The file now holds our events merged with everyone else's.
        if (result.events != events_) {
            if (announced)
                events_ = std::move(result.events);
            else
                setEvents(std::move(result.events));
        }
        auto after = currentIdentity();
        if (after && after != before) seen_ = after;
        return true;
    }
    if (result.status == Status::busy) {
        scheduleRetry();
        return false;
    }
    // Failed: the events stay in memory for this run and go with the next attempt. Say so
    // once, not at every event, until a write succeeds again.
    if (!lastFailure_) {
        lastFailure_ = result.failure;
        writeFailed_.notify(result.failure);
    }
    return false;
}

void CleanLogStore::scheduleRetry() {
    if (retrying_ || !retryOn_) return;
    retrying_ = true;
    retry_ = retryOn_->scheduleRepeating(lockRetrySeconds, [this] {
        // Only a held lock is retried on the clock; after any other failure the next record
        // or reload tries again.
        flush(false);
        if (lastFailure_) stopRetrying();
    });
}

void CleanLogStore::stopRetrying() {
    // Invalidated, not destroyed: this may run inside the timer's own tick.
    if (retry_) retry_->invalidate();
    retrying_ = false;
}

bool CleanLogStore::reloadIfChanged() {
    auto now = currentIdentity();
    if (now == seen_) return false;
    seen_ = now;
    if (!pending_.empty() && flush(false)) return true;
    auto loaded = CleanLogFile::load(fileURL_, cap_);
    // Events still waiting for the lock are ours: they stay listed.
    if (!pending_.empty()) {
        loaded.insert(loaded.end(), pending_.begin(), pending_.end());
        loaded = CleanLog::capped(loaded, cap_);
    }
    if (loaded == events_) return false;
    setEvents(std::move(loaded));
    return true;
}

std::optional<CleanLogStore::FileIdentity> CleanLogStore::currentIdentity() const {
    struct stat st {};
    if (::stat(fileURL_.c_str(), &st) != 0) return std::nullopt;
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::int64_t>(st.st_size);
    id.mtimeNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                          static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return id;
}

}  // namespace vorlent
