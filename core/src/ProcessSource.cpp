#include "vorlent/ProcessSource.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "linux/ProcFiles.h"
#include "vorlent/AncestryResolver.h"
#include "vorlent/CwdResolver.h"
#include "vorlent/KillCore.h"
#include "vorlent/OpenFilesResolver.h"
#include "vorlent/Parsing.h"
#include "vorlent/PortRegistry.h"
#include "vorlent/ProcReader.h"
#include "vorlent/SessionHosts.h"
#include "vorlent/Shell.h"

namespace vorlent::ProcessSource {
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

}  // namespace

Kind current() {
    const char* value = std::getenv("VORLENT_PROCESS_SOURCE");
    if (value && std::string_view(value) == "external") return Kind::external;
    return Kind::builtIn;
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
        result.value = ScanCore::parseListing(run.value);
        if (result.value.empty()) result.error = std::string(psPath) + " listed no processes";
    }
    return result;
}

ListingRead readListing(ProcReader::Reader& reader, Kind kind) {
    return readListing(reader, {}, kind);
}

ListingRead readListing(ProcReader::Reader& reader, const ProcReader::ProspectFilter& prospects,
                        Kind kind) {
    if (kind == Kind::builtIn) return reader.readListing(prospects);
    const double psStarted = ProcFiles::secondsSinceBoot();
    ListingRead result = listingOfTool(runPS());
    // ps has no start time column, so it is read right after ps answered. A PID handed to a
    // new process in between would give the newcomer's time: the newcomer is younger than ps
    // said the listed process was, and such a record is dropped, since nothing is known of it.
    for (auto& record : result.value) record.startTime = KillCore::startTime(record.pid);
    reconcileAges(result.value, psStarted, ProcFiles::secondsSinceBoot(),
                  ProcFiles::ticksPerSecond());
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

ListingRead readListing(Kind kind) {
    ProcReader::Reader fresh;
    return readListing(fresh, kind);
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

ReadResult<ProcessTable> processTable(const ProcReader::Reader& reader, Kind kind) {
    if (kind == Kind::builtIn) return reader.processTable();
    return processTableOfTool(
        Shell::run(psPath, {"-axo", "pid=,ppid=,comm="}, Shell::parseableOutput, psDeadline));
}

ReadResult<ProcessTable> processTable(Kind kind) {
    const ProcReader::Reader fresh;
    return processTable(fresh, kind);
}

ReadResult<CwdPaths> cwds(const std::vector<Pid>& pids, Kind kind) {
    if (pids.empty()) return {};
    if (kind == Kind::builtIn) return ProcReader::cwds(pids);
    return cwdsOfTool(runLsof({"-a", "-p", joinedPids(pids), "-d", "cwd", "-Fpn"}));
}

ReadResult<CwdPaths> cwds(const ProcReader::Reader& reader, const std::vector<Pid>& pids,
                          Kind kind) {
    if (pids.empty()) return {};
    if (kind == Kind::builtIn) return reader.cwds(pids);
    return cwds(pids, kind);
}

ReadResult<std::vector<OpenFile>> openFiles(Pid pid, Kind kind) {
    if (kind == Kind::builtIn) return ProcReader::openFiles(pid);
    return openFilesOfTool(runLsof({"-p", std::to_string(pid), "-Fftn"}));
}

ReadResult<ListeningMap> listenersOf(const std::vector<Pid>& pids, Kind kind) {
    ProcReader::Reader fresh;
    return listenersOf(fresh, pids, kind);
}

ReadResult<ListeningMap> listenersOf(ProcReader::Reader& reader, const std::vector<Pid>& pids,
                                     Kind kind) {
    if (pids.empty()) return {};
    if (kind == Kind::builtIn) return reader.listenersOf(pids);
    return listenersOfTool(runLsof({"-a", "-p", joinedPids(pids), "-nP", "-iTCP", "-sTCP:LISTEN"}),
                           pids);
}

ScanCore::ScanContext scanContext(ProcReader::Reader& reader, ScanCore::PidSet containerPIDs,
                                  Kind kind) {
    ScanCore::ScanContext context;
    auto identities = std::make_shared<const ProcReader::IdentityReader>();
    // The real user, not the effective one: a set-user-ID program the user started is theirs,
    // and what sudo started as root is not.
    const std::uint32_t callerUid = ::getuid();
    // The listing read most candidates' facts through the handle it read their stat through,
    // which answers only for that instance; the rest are read here.
    std::shared_ptr<const ProcReader::ListingSnapshot> listed;
    if (kind == Kind::builtIn) listed = reader.latestListing(std::chrono::seconds(5));
    context.facts =
        [identities, listed, callerUid](
            Pid pid,
            const std::optional<ProcStartTime>& started) -> std::optional<ScanCore::ProcessFacts> {
        if (const auto* facts = listed && started ? listed->factsOf(pid, *started) : nullptr)
            return ScanCore::ProcessFacts{std::string(SessionHosts::programName(facts->executable)),
                                          facts->realUid == callerUid, facts->executable};
        auto id = identities->read(pid);
        // Another process took the PID since the listing: nothing is known of the listed one.
        if (!id || (started && id->startTime != *started)) return std::nullopt;
        return ScanCore::ProcessFacts{std::string(SessionHosts::programName(id->executable)),
                                      id->realUid == callerUid, id->executable};
    };
    context.containerPIDs = std::move(containerPIDs);
    context.listeners =
        [&reader, kind](
            const std::vector<Pid>& pids) -> std::optional<std::map<Pid, std::set<std::int64_t>>> {
        auto read = listenersOf(reader, pids, kind);
        if (read.failed()) return std::nullopt;
        return PortRegistry::listeningPortsOf(pids, read.value);
    };
    context.registeredPorts = PortRegistry::currentPorts();
    return context;
}

}  // namespace vorlent::ProcessSource
