#pragma once
// The app's in-memory copy of the clean log. Main thread only.
//
// The file is shared with the CLI, so recording goes through CleanLogFile::append (lock,
// re-read, merge, cap, save) and adopts the merged list: events someone else wrote are never
// overwritten. reloadIfChanged() picks up writes made by others (the app calls it from a file
// watcher; the engine calls it before each publish).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "vorlent/CleanEvent.h"
#include "vorlent/CleanLogFile.h"
#include "vorlent/engine/Observable.h"

namespace vorlent {

class CleanLogStore {
  public:
    // Loads the file synchronously (an unreadable file gives an empty log).
    CleanLogStore(std::filesystem::path fileURL, std::int64_t cap = CleanLogFile::retentionCap);
    CleanLogStore(const CleanLogStore&) = delete;
    CleanLogStore& operator=(const CleanLogStore&) = delete;

    // Oldest first, at most cap().
    const std::vector<CleanEvent>& events() const { return events_; }
    const std::filesystem::path& fileURL() const { return fileURL_; }
    std::int64_t cap() const { return cap_; }

    // Appends one event, caps and saves (merging with what the file holds now). When the save
    // fails the event is still kept in memory for this run.
    void record(const CleanEvent& event);  // the timestamp is kept to the whole second
    // Reloads when the file's identity (inode, size, modification time) differs from the one
    // last seen. Returns true when it reloaded.
    bool reloadIfChanged();

    // Called just before `events` changes.
    [[nodiscard]] Subscription observe(std::function<void()> willChange) const {
        return willChange_.subscribe(std::move(willChange));
    }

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

    std::vector<CleanEvent> events_;
    std::filesystem::path fileURL_;
    std::int64_t cap_;
    std::optional<FileIdentity> seen_;
    Signal<> willChange_;
};

}  // namespace vorlent
