#pragma once
// The app's in-memory copy of the clean log. Main thread only.
//
// The file is shared with the CLI, so recording goes through CleanLogFile::append (lock,
// re-read, merge, cap, save) and adopts the merged list: events someone else wrote are never
// overwritten. reloadIfChanged() picks up writes made by others (the app calls it from a file
// watcher; the engine calls it before each publish).
//
// With a main scheduler (the app's engine) the store never waits for another process's lock
// on the log: when the lock is held, the events wait in memory and the write is tried again
// shortly. Without one (tests, tools) it waits for the lock. A write that fails for another
// reason (the log is a directory, unreadable, the disk is full) is reported to the observers
// of writeFailures(), once until a write succeeds again.
//
// With a main scheduler and a work pool (the app's engine) the file is written on the pool,
// never on the main thread: the events are in events() at once, the file follows, and
// whatever is recorded while a write runs goes with the next one. One write at a time, so
// the file takes the events in the order they were recorded.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorlent/CleanEvent.h"
#include "vorlent/CleanLogFile.h"
#include "vorlent/engine/Observable.h"
#include "vorlent/engine/Seams.h"

namespace vorlent {

class CleanLogStore {
  public:
    // Loads the file synchronously (an unreadable file gives an empty log).
    CleanLogStore(std::filesystem::path fileURL, std::int64_t cap = CleanLogFile::retentionCap,
                  std::shared_ptr<MainScheduler> retryOn = nullptr,
                  std::shared_ptr<WorkPool> writeOn = nullptr);
    ~CleanLogStore();
    CleanLogStore(const CleanLogStore&) = delete;
    CleanLogStore& operator=(const CleanLogStore&) = delete;

    // Oldest first, at most cap().
    const std::vector<CleanEvent>& events() const { return events_; }
    const std::filesystem::path& fileURL() const { return fileURL_; }
    std::int64_t cap() const { return cap_; }

    // Appends one event, caps and saves (merging with what the file holds now). When the save
    // fails, or must wait for the lock, the event is still kept in memory and written with the
    // next attempt.
    void record(const CleanEvent& event);  // the timestamp is kept to the whole second
    // A batch (one clean's events, in order): one announcement and one write of the file for
    // all of them. An empty batch does nothing.
    void record(const std::vector<CleanEvent>& events);
    // Reloads when the file's identity (inode, size, modification time) differs from the one
    // last seen. Returns true when it reloaded.
    bool reloadIfChanged();

    // Called after `events` changed (read them in the callback).
    [[nodiscard]] Subscription observe(std::function<void()> changed) const {
        return changed_.subscribe(std::move(changed));
    }
    // Told (with the reason) when events could not be written.
    [[nodiscard]] Subscription observeWriteFailures(
        std::function<void(const std::string& reason)> failed) const {
        return writeFailed_.subscribe(std::move(failed));
    }
    // Events recorded but not yet in the file (waiting, or being written).
    std::size_t pendingCount() const { return pending_.size() + writing_.size(); }
    // A write runs on the pool right now.
    bool isWriting() const { return writeInFlight_; }
    // Runs `then` on the main thread once the events recorded so far have had their write:
    // at once when no write runs, else when the one running (and any it hands on to) is
    // back, written or not. A store that goes first runs it then.
    void whenWritten(std::function<void()> then);
    // The reason the last write failed, until one succeeds.
    const std::optional<std::string>& lastWriteFailure() const { return lastFailure_; }

    struct FileIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t mtimeNanoseconds = 0;
        bool operator==(const FileIdentity&) const = default;
    };

  private:
    void setEvents(std::vector<CleanEvent> events);
    std::optional<FileIdentity> currentIdentity() const;
    static std::optional<FileIdentity> identityOf(const std::filesystem::path& file);
    // Tries to write the pending events; true when the file now holds them. `announced`: the
    // caller tells the observers of this change itself, once the events are stored. With a
    // pool it starts the write there and answers false.
    bool flush(bool announced);
    void startWrite();
    void finishWrite(CleanLogFile::AppendResult result, std::optional<FileIdentity> before,
                     std::optional<FileIdentity> after);
    void runWrittenWaiters();
    void scheduleRetry();
    void stopRetrying();

    std::vector<CleanEvent> events_;
    std::filesystem::path fileURL_;
    std::int64_t cap_;
    std::optional<FileIdentity> seen_;
    Signal<> changed_;
    Signal<std::string> writeFailed_;
    std::vector<CleanEvent> pending_;
    std::vector<CleanEvent> writing_;  // handed to the write on the pool
    bool writeInFlight_ = false;
    bool reloadWanted_ = false;  // the file changed while our write ran
    std::vector<std::function<void()>> writtenWaiters_;
    std::optional<std::string> lastFailure_;
    std::shared_ptr<MainScheduler> retryOn_;
    std::shared_ptr<WorkPool> writeOn_;
    // Held by the store alone; a write's answer finds it gone when the store is.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    std::unique_ptr<Timer> retry_;
    bool retrying_ = false;
};

}  // namespace vorlent
