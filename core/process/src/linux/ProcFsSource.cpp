// The built-in process source: every read answered from /proc in-process, through one Reader
// that lives as long as the source.
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "vorlent/ProcFiles.h"
#include "vorlent/ProcReader.h"
#include "vorlent/ProcessSource.h"

namespace vorlent::ProcReader {
namespace {

// Listings, the process table, working directories and listeners share the one Reader, so cwds can
// draw on what readListing left there. Open files are read without it.
class Source final : public ProcessSource {
  public:
    Kind kind() const override { return Kind::builtIn; }
    ListingRead readListing(const ProspectFilter& prospects) override {
        return reader_.readListing(prospects);
    }
    ReadResult<ProcessTable> processTable() override { return reader_.processTable(); }
    ReadResult<CwdPaths> cwds(const std::vector<Pid>& pids) override {
        // No PIDs means an empty answer, not a failure, and nothing is read.
        if (pids.empty()) return {};
        // From the latest listing for the prospects it read, the rest from /proc.
        return reader_.cwds(pids);
    }
    ReadResult<std::vector<OpenFile>> openFiles(Pid pid) override {
        // The qualifier picks the namespace's function; a bare openFiles(pid) would call this
        // method again without end.
        return ProcReader::openFiles(pid);
    }
    ReadResult<ListeningMap> listenersOf(const std::vector<Pid>& pids) override {
        if (pids.empty()) return {};
        return reader_.listenersOf(pids);
    }
    std::shared_ptr<const ListingSnapshot> recentListing() const override {
        return reader_.latestListing();
    }
    std::shared_ptr<const ListingSnapshot> latestListing(
        std::chrono::steady_clock::duration maxAge) const override {
        return reader_.latestListing(maxAge);
    }
    // The pointer stays owned by this source and must not be used after it is gone.
    Reader* reader() override { return &reader_; }

  private:
    Reader reader_;
};

}  // namespace

std::shared_ptr<ProcessSource> makeSource() {
    return std::make_shared<Source>();
}

// Takes no source, so a single PID can be checked without a listing.
std::optional<ProcStartTime> startTime(Pid pid) {
    if (pid < 1) return std::nullopt;
    // The longest PID has 10 digits, which makes 22 bytes with the path and the ending zero.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    // The path is absolute, so the directory argument plays no part.
    return ProcFiles::startTimeAt(AT_FDCWD, path);
}

std::optional<ProcStartTime> parseStatStartTime(std::string_view statLine) {
    ProcFiles::Stat st;
    if (!ProcFiles::parseStat(statLine, st)) return std::nullopt;
    return ProcStartTime{st.startTicks};
}

}  // namespace vorlent::ProcReader
