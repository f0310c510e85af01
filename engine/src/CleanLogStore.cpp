#include "vorlent/engine/CleanLogStore.h"

#include <sys/stat.h>

#include "vorlent/CleanLog.h"

namespace vorlent {

CleanLogStore::CleanLogStore(std::filesystem::path fileURL, std::int64_t cap)
    : fileURL_(std::move(fileURL)), cap_(cap) {
    seen_ = currentIdentity();
    events_ = CleanLogFile::load(fileURL_, cap_);
}

void CleanLogStore::setEvents(std::vector<CleanEvent> events) {
    willChange_.emit();
    events_ = std::move(events);
}

void CleanLogStore::record(const CleanEvent& recorded) {
    // The file keeps whole seconds; so does the copy in memory, or it would differ from the
    // file (and from what the next reload brings).
    CleanEvent event = recorded;
    event.timestamp = std::chrono::floor<std::chrono::seconds>(event.timestamp);
    // Observers hear of the change before the file is written.
    willChange_.emit();
    auto before = currentIdentity();
    auto merged = CleanLogFile::append({event}, fileURL_, cap_);
    auto after = currentIdentity();
    if (after && after != before) {
        // Written: the file now holds our event merged with everyone else's.
        events_ = std::move(merged);
        seen_ = after;
        return;
    }
    // Nothing was written (the save failed, or the file is unreadable and was left alone):
    // keep the event in memory for this run; a later record may still save it.
    auto kept = events_;
    kept.push_back(event);
    events_ = CleanLog::capped(kept, cap_);
}

bool CleanLogStore::reloadIfChanged() {
    auto now = currentIdentity();
    if (now == seen_) return false;
    seen_ = now;
    auto loaded = CleanLogFile::load(fileURL_, cap_);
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
