#include "vorlent/ProcessSource.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "linux/ProcFiles.h"
#include "vorlent/KillCore.h"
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

std::string runLsof(const std::vector<std::string>& args) {
    auto lsof = lsofPath();
    if (!lsof) return {};
    return Shell::run(*lsof, args, Shell::parseableOutput, lsofDeadline).output;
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
    if (!run.ok) {
        result.error = std::string(psPath) + " failed or did not finish";
    } else if (run.output.find_first_not_of(" \t\n") == std::string::npos) {
        result.error = std::string(psPath) + " listed no processes";
    } else {
        result.value = ScanCore::parseListing(run.output);
        if (result.value.empty()) result.error = std::string(psPath) + " listed no processes";
    }
    return result;
}

ListingRead readListing(ProcReader::Reader& reader, Kind kind) {
    if (kind == Kind::builtIn) return reader.readListing();
    ListingRead result = listingOfTool(runPS());
    // ps has no start time column, so it is read right after ps answered. A PID handed to a
    // new process in between would give the newcomer's time: the newcomer is younger than ps
    // said the listed process was, and such a record is dropped, since nothing is known of it.
    const double now = ProcFiles::secondsSinceBoot();
    std::erase_if(result.value, [now](ProcessRecord& record) {
        record.startTime = KillCore::startTime(record.pid);
        if (!record.startTime) return false;
        const double age = now - static_cast<double>(record.startTime->sec) -
                           static_cast<double>(record.startTime->usec) / 1e6;
        // ps prints whole seconds, rounded down.
        return age + 1.0 < record.elapsed;
    });
    return result;
}

ListingRead readListing(Kind kind) {
    ProcReader::Reader fresh;
    return readListing(fresh, kind);
}

std::string processTable(const ProcReader::Reader& reader, Kind kind) {
    if (kind == Kind::builtIn) return reader.processTable();
    return Shell::run(psPath, {"-axo", "pid=,ppid=,comm="}, Shell::parseableOutput, psDeadline)
        .output;
}

std::string processTable(Kind kind) {
    const ProcReader::Reader fresh;
    return processTable(fresh, kind);
}

std::string cwds(const std::vector<Pid>& pids, Kind kind) {
    if (pids.empty()) return {};
    if (kind == Kind::builtIn) return ProcReader::cwds(pids);
    std::string joined;
    for (Pid pid : pids) {
        if (!joined.empty()) joined += ',';
        joined += std::to_string(pid);
    }
    return runLsof({"-a", "-p", joined, "-d", "cwd", "-Fpn"});
}

std::string openFiles(Pid pid, Kind kind) {
    if (kind == Kind::builtIn) return ProcReader::openFiles(pid);
    return runLsof({"-p", std::to_string(pid), "-Fftn"});
}

std::string listeners(Kind kind) {
    if (kind == Kind::builtIn) return ProcReader::listeners();
    return runLsof({"-nPi", "-sTCP:LISTEN"});
}

std::string listeners(ProcReader::Reader& reader, const std::set<std::int64_t>& ports, Kind kind) {
    if (kind == Kind::builtIn) return reader.listeners(ports);
    return runLsof({"-nPi", "-sTCP:LISTEN"});
}

std::string listeners(const std::set<std::int64_t>& ports, Kind kind) {
    ProcReader::Reader fresh;
    return listeners(fresh, ports, kind);
}

std::string listenersOf(const std::vector<Pid>& pids, Kind kind) {
    ProcReader::Reader fresh;
    return listenersOf(fresh, pids, kind);
}

std::string listenersOf(ProcReader::Reader& reader, const std::vector<Pid>& pids, Kind kind) {
    if (pids.empty()) return {};
    if (kind == Kind::builtIn) return reader.listenersOf(pids);
    std::string joined;
    for (Pid pid : pids) {
        if (!joined.empty()) joined += ',';
        joined += std::to_string(pid);
    }
    return runLsof({"-a", "-p", joined, "-nP", "-iTCP", "-sTCP:LISTEN"});
}

ScanCore::ScanContext scanContext(ProcReader::Reader& reader, ScanCore::PidSet containerPIDs,
                                  Kind kind) {
    ScanCore::ScanContext context;
    auto identities = std::make_shared<const ProcReader::IdentityReader>();
    context.facts = [identities](Pid pid, const std::optional<ProcStartTime>& started)
        -> std::optional<ScanCore::ProcessFacts> {
        auto id = identities->read(pid);
        // Another process took the PID since the listing: nothing is known of the listed one.
        if (!id || (started && id->startTime != *started)) return std::nullopt;
        return ScanCore::ProcessFacts{std::string(SessionHosts::programName(id->executable)),
                                      id->maySignal};
    };
    context.containerPIDs = std::move(containerPIDs);
    context.listeners = [&reader, kind](const std::vector<Pid>& pids) {
        return PortRegistry::listeningPortsOf(pids, listenersOf(reader, pids, kind));
    };
    context.registeredPorts = PortRegistry::currentPorts();
    return context;
}

}  // namespace vorlent::ProcessSource
