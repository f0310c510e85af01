#include "vorlent/engine/CleanLogStore.h"

#include <sys/stat.h>

#include "vorlent/CleanLog.h"

namespace vorlent {

namespace {
// How soon a write that found the lock held is tried again.
constexpr double lockRetrySeconds = 0.25;
}  // namespace

CleanLogStore::CleanLogStore(std::filesystem::path fileURL, std::int64_t cap,
                             std::shared_ptr<MainScheduler> retryOn,
                             std::shared_ptr<WorkPool> writeOn)
    : fileURL_(std::move(fileURL)),
      cap_(cap),
      retryOn_(std::move(retryOn)),
      writeOn_(retryOn_ ? std::move(writeOn) : nullptr) {
    seen_ = currentIdentity();
    events_ = CleanLogFile::load(fileURL_, cap_);
}

CleanLogStore::~CleanLogStore() {
    if (retry_) retry_->invalidate();
    runWrittenWaiters();
}

void CleanLogStore::whenWritten(std::function<void()> then) {
    if (!writeInFlight_) {
        then();
        return;
    }
    writtenWaiters_.push_back(std::move(then));
}

void CleanLogStore::runWrittenWaiters() {
    auto waiters = std::move(writtenWaiters_);
    writtenWaiters_.clear();
    for (auto& then : waiters) then();
}

void CleanLogStore::setEvents(std::vector<CleanEvent> events) {
    events_ = std::move(events);
    changed_.notify();
}

void CleanLogStore::record(const CleanEvent& event) {
    record(std::vector<CleanEvent>{event});
}

void CleanLogStore::record(const std::vector<CleanEvent>& batch) {
    if (batch.empty()) return;
    auto kept = events_;
    kept.reserve(kept.size() + batch.size());
    for (CleanEvent event : batch) {
        // The file keeps whole seconds; so does the copy in memory, or it would differ from
        // the file (and from what the next reload brings).
        event.timestamp = std::chrono::floor<std::chrono::seconds>(event.timestamp);
        pending_.push_back(event);
        kept.push_back(std::move(event));
    }
    pending_ = CleanLog::capped(pending_, cap_);
    events_ = CleanLog::capped(kept, cap_);
    // One announcement, once the write (when it is not on the pool) has merged in what others
    // logged meanwhile.
    flush(true);
    changed_.notify();
}

bool CleanLogStore::flush(bool announced) {
    if (pending_.empty()) return !writeInFlight_;
    if (writeOn_) {
        startWrite();
        return false;
    }
    const auto wait = retryOn_ ? CleanLogFile::LockWait::tryOnce : CleanLogFile::LockWait::block;
    auto before = currentIdentity();
    auto result = CleanLogFile::appendReporting(pending_, fileURL_, cap_, wait);
    using Status = CleanLogFile::AppendResult::Status;
    if (result.status == Status::written) {
        pending_.clear();
        lastFailure_.reset();
        stopRetrying();
        // The file now holds our events merged with everyone else's.
        if (result.value != events_) {
            if (announced)
                events_ = std::move(result.value);
            else
                setEvents(std::move(result.value));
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
        lastFailure_ = result.error;
        writeFailed_.notify(result.error);
    }
    return false;
}

void CleanLogStore::startWrite() {
    // The write in flight takes the events that wait now with it once it is back.
    if (writeInFlight_) return;
    writeInFlight_ = true;
    writing_ = std::move(pending_);
    pending_.clear();
    std::weak_ptr<int> alive = lifetime_;
    writeOn_->submit(
        [this, alive, main = retryOn_, batch = writing_, file = fileURL_, cap = cap_]() mutable {
            auto before = identityOf(file);
            // Never waits for the lock: a held lock is tried again on the main loop's clock, so
            // no pool thread hangs on a writer that does not let go.
            auto result =
                CleanLogFile::appendReporting(batch, file, cap, CleanLogFile::LockWait::tryOnce);
            auto after = identityOf(file);
            main->post([this, alive, result = std::move(result), before, after]() mutable {
                if (alive.lock()) finishWrite(std::move(result), before, after);
            });
        });
}

void CleanLogStore::finishWrite(CleanLogFile::AppendResult result,
                                std::optional<FileIdentity> before,
                                std::optional<FileIdentity> after) {
    writeInFlight_ = false;
    using Status = CleanLogFile::AppendResult::Status;
    if (result.status == Status::written) {
        writing_.clear();
        lastFailure_.reset();
        stopRetrying();
        if (after && after != before) seen_ = after;
        // The file now holds our events merged with everyone else's; what was recorded
        // meanwhile follows them.
        auto shown = std::move(result.value);
        if (!pending_.empty()) {
            shown.insert(shown.end(), pending_.begin(), pending_.end());
            shown = CleanLog::capped(shown, cap_);
        }
        if (shown != events_) setEvents(std::move(shown));
        if (!pending_.empty()) {
            startWrite();
            return;
        }
        if (reloadWanted_) {
            reloadWanted_ = false;
            reloadIfChanged();
        }
        runWrittenWaiters();
        return;
    }
    // Not written: the batch waits again, before what was recorded meanwhile.
    writing_.insert(writing_.end(), pending_.begin(), pending_.end());
    pending_ = CleanLog::capped(writing_, cap_);
    writing_.clear();
    if (result.status == Status::busy) {
        scheduleRetry();
    } else {
        stopRetrying();
        if (!lastFailure_) {
            lastFailure_ = result.error;
            writeFailed_.notify(result.error);
        }
    }
    runWrittenWaiters();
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
    if (writeInFlight_) {
        // The write adopts what the file holds; look again once it is back.
        reloadWanted_ = true;
        return false;
    }
    auto now = currentIdentity();
    if (now == seen_) return false;
    seen_ = now;
    if (!pending_.empty() && writeOn_) {
        // Our write merges in what others wrote, and shows it when it is back.
        startWrite();
        return false;
    }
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
    return identityOf(fileURL_);
}

std::optional<CleanLogStore::FileIdentity> CleanLogStore::identityOf(
    const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::int64_t>(st.st_size);
    id.mtimeNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                          static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return id;
}

}  // namespace vorlent
