#include "vorlent/PsLsofSource.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>

#include "vorlent/AncestryResolver.h"
#include "vorlent/CwdResolver.h"
#include "vorlent/OpenFilesResolver.h"
#include "vorlent/Parsing.h"
#include "vorlent/PortRegistry.h"
#include "vorlent/ProcFiles.h"
#include "vorlent/ScanRules.h"

namespace vorlent::PsLsof {
namespace {

using namespace std::chrono_literals;

// A listing of a few thousand processes takes well under a second; these bound a hung tool.
constexpr auto psDeadline = 10s;
constexpr auto lsofDeadline = 20s;

// -Q: a PID, address or state that matches nothing is no error, so that only a run that went
// wrong ends with a failing status.
Shell::Result runLsof(std::vector<std::string> args) {
    auto lsof = lsofPath();
    if (!lsof) return Shell::Result{{}, "lsof is not installed"};
    args.insert(args.begin(), "-Q");
    return Shell::run(*lsof, args, Shell::parseableOutput, lsofDeadline);
}

std::string joinedPids(const std::vector<Pid>& pids) {
    std::string joined;
    for (Pid pid : pids) {
        if (!joined.empty()) joined += ',';
        joined += std::to_string(pid);
    }
    return joined;
}

// Why a tool's run gives no answer; empty when it does.
std::string toolError(const char* tool, const Shell::Result& run) {
    if (!run.failed()) return {};
    return std::string(tool) + " failed, is missing or did not finish";
}

template <class T, class Parse>
ReadResult<T> ofTool(const char* tool, Shell::Result run, Parse parse) {
    ReadResult<T> result;
    result.error = toolError(tool, run);
    if (!result.failed()) result.value = parse(run.value);
    return result;
}

class Source final : public ProcessSource {
  public:
    Kind kind() const override { return Kind::external; }

    // ps lists every process, whatever the prospects: it reads no facts with the listing.
    ListingRead readListing(const ProcReader::ProspectFilter&) override {
        const double psStarted = ProcFiles::secondsSinceBoot();
        ListingRead result = listingOfTool(runPS());
        // ps has no start time column, so it is read right after ps answered. A PID handed to
        // a new process in between would give the newcomer's time: the newcomer is younger
        // than ps said the listed process was, and such a record is dropped, since nothing is
        // known of it.
        const UniqueFd proc = ProcFiles::openProc();
        char statFile[32];
        for (auto& record : result.value) {
            std::snprintf(statFile, sizeof statFile, "%d/stat", static_cast<int>(record.pid));
            if (proc && record.pid > 0)
                record.startTime = ProcFiles::startTimeAt(proc.get(), statFile);
        }
        reconcileAges(result.value, psStarted, ProcFiles::secondsSinceBoot(),
                      ProcFiles::ticksPerSecond());
        return result;
    }

    ReadResult<ProcessTable> processTable() override {
        return processTableOfTool(
            Shell::run(psPath, {"-axo", "pid=,ppid=,comm="}, Shell::parseableOutput, psDeadline));
    }

    ReadResult<CwdPaths> cwds(const std::vector<Pid>& pids) override {
        if (pids.empty()) return {};
        return cwdsOfTool(runLsof({"-a", "-p", joinedPids(pids), "-d", "cwd", "-Fpn"}));
    }

    ReadResult<std::vector<OpenFile>> openFiles(Pid pid) override {
        return openFilesOfTool(runLsof({"-p", std::to_string(pid), "-Fftn"}));
    }

    ReadResult<ListeningMap> listenersOf(const std::vector<Pid>& pids) override {
        if (pids.empty()) return {};
        return listenersOfTool(
            runLsof({"-a", "-p", joinedPids(pids), "-nP", "-iTCP", "-sTCP:LISTEN"}), pids);
    }

    // The tools' listing has no snapshot of /proc: a kill reads the table itself.
    std::shared_ptr<const ProcReader::ListingSnapshot> recentListing() const override {
        return nullptr;
    }
    std::shared_ptr<const ProcReader::ListingSnapshot> latestListing(
        std::chrono::steady_clock::duration) const override {
        return nullptr;
    }
};

}  // namespace

std::shared_ptr<ProcessSource> makeSource() {
    return std::make_shared<Source>();
}

std::optional<std::string> lsofPath() {
    for (const char* candidate : {"/usr/bin/lsof", "/usr/sbin/lsof"}) {
        if (::access(candidate, X_OK) == 0) return std::string(candidate);
    }
    return std::nullopt;
}

Shell::Result runPS() {
    return Shell::run(psPath, {"-axww", "-o", "pid=,ppid=,etime=,tty=,pcpu=,rss=,args="},
                      Shell::parseableOutput, psDeadline);
}

ListingRead listingOfTool(Shell::Result run) {
    ListingRead result;
    if (run.failed()) {
        result.error = std::string(psPath) + " failed or did not finish";
    } else if (run.value.find_first_not_of(" \t\n") == std::string::npos) {
        result.error = std::string(psPath) + " listed no processes";
    } else {
        result.value = ScanRules::parseListing(run.value);
        if (result.value.empty()) result.error = std::string(psPath) + " listed no processes";
    }
    return result;
}

void reconcileAges(std::vector<ProcessRecord>& records, double psStarted, double now,
                   long ticksPerSecond) {
    std::erase_if(records, [psStarted, now, ticksPerSecond](ProcessRecord& record) {
        // procps takes each age from one reading of the uptime; a process that started after
        // that reading comes out older than the machine (the difference wraps). Such an age
        // only says that the process is brand new.
        if (record.elapsed > now + 1.0) record.elapsed = 0;
        // ps's whole seconds meet the kernel's ticks here, and only here.
        if (!record.startTime || ticksPerSecond <= 0) return false;
        const double started = record.startTime->secondsSinceBoot(ticksPerSecond);
        // A process that was there before ps began is the one ps listed: a newcomer on its
        // PID can only have started after ps had read the listed one. Its age is not compared:
        // how ps arrives at whole seconds is its own business, and a second's rounding must
        // not drop a live process.
        if (started <= psStarted) return false;
        // ps prints whole seconds, rounded down.
        return now - started + 1.0 < record.elapsed;
    });
}

ReadResult<ProcessTable> processTableOfTool(Shell::Result run) {
    ReadResult<ProcessTable> result;
    result.error = toolError(psPath, run);
    if (result.failed()) return result;
    result.value = AncestryResolver::parseTable(run.value);
    if (result.value.empty()) result.error = std::string(psPath) + " listed no processes";
    return result;
}

ReadResult<CwdPaths> cwdsOfTool(Shell::Result run) {
    return ofTool<CwdPaths>("lsof", std::move(run),
                            [](const std::string& text) { return CwdResolver::parseCwds(text); });
}

ReadResult<std::vector<OpenFile>> openFilesOfTool(Shell::Result run) {
    ReadResult<std::vector<OpenFile>> result;
    result.error = toolError("lsof", run);
    if (result.failed()) return result;
    // lsof names the process on a p line before its files; without one it found no process,
    // whose descriptors cannot be read either.
    bool named = false;
    Parsing::forEachLine(run.value,
                         [&](std::string_view line) { named = named || line[0] == 'p'; });
    if (!named) {
        result.error = "lsof found no such process";
        return result;
    }
    result.value = OpenFilesResolver::parseOpenFiles(run.value);
    return result;
}

ReadResult<ListeningMap> listenersOfTool(Shell::Result run,
                                         const std::optional<std::vector<Pid>>& pids) {
    return ofTool<ListeningMap>("lsof", std::move(run), [&](const std::string& text) {
        ListeningMap all = PortRegistry::parseListeners(text);
        return pids ? PortRegistry::listeningPortsOf(*pids, all) : all;
    });
}

}  // namespace vorlent::PsLsof
