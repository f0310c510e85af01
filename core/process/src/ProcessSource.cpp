#include "vorlent/ProcessSource.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "vorlent/PortRegistry.h"
#include "vorlent/ProcReader.h"
#include "vorlent/PsLsofSource.h"
#include "vorlent/SessionHosts.h"
#include "vorlent/Text.h"

namespace vorlent {

ScanRules::ScanContext ProcessSource::scanContext(ScanRules::PidSet containerPIDs) {
    ScanRules::ScanContext context;
    auto identities = std::make_shared<const ProcReader::IdentityReader>();
    // The real user, not the effective one: a set-user-ID program the user started is theirs,
    // and what sudo started as root is not.
    const std::uint32_t callerUid = ::getuid();
    // The listing read most candidates' facts through the handle it read their stat through,
    // which answers only for that instance; the rest are read here.
    std::shared_ptr<const ProcReader::ListingSnapshot> listed =
        latestListing(std::chrono::seconds(5));
    context.facts =
        [identities, listed, callerUid](
            Pid pid,
            const std::optional<ProcStartTime>& started) -> std::optional<ScanRules::ProcessFacts> {
        if (const auto* facts = listed && started ? listed->factsOf(pid, *started) : nullptr)
            return ScanRules::ProcessFacts{
                std::string(SessionHosts::programName(facts->executable)),
                facts->realUid == callerUid, facts->executable};
        auto id = identities->read(pid);
        // Another process took the PID since the listing: nothing is known of the listed one.
        if (!id || (started && id->startTime != *started)) return std::nullopt;
        return ScanRules::ProcessFacts{std::string(SessionHosts::programName(id->executable)),
                                       id->realUid == callerUid, id->executable};
    };
    context.containerPIDs = std::move(containerPIDs);
    context.listeners =
        [this](
            const std::vector<Pid>& pids) -> std::optional<std::map<Pid, std::set<std::int64_t>>> {
        auto read = listenersOf(pids);
        if (read.failed()) return std::nullopt;
        return PortRegistry::listeningPortsOf(pids, read.value);
    };
    context.registeredPorts = PortRegistry::currentPorts();
    return context;
}

std::shared_ptr<ProcessSource> makeProcessSource(ProcessSource::Kind kind) {
    return kind == ProcessSource::Kind::external ? PsLsof::makeSource() : ProcReader::makeSource();
}

ReadResult<ProcessSource::Kind> processSourceKind(const char* value) {
    ReadResult<ProcessSource::Kind> result{ProcessSource::Kind::builtIn, {}};
    if (!value || !*value) return result;
    const std::string_view text(value);
    if (text == "external") {
        result.value = ProcessSource::Kind::external;
    } else {
        result.error = "VORLENT_PROCESS_SOURCE is \"" + Text::terminalSafe(text) +
                       "\"; it must be \"external\" (ps and lsof) or unset (/proc)";
    }
    return result;
}

ReadResult<std::shared_ptr<ProcessSource>> processSourceFromEnvironment() {
    auto kind = processSourceKind(std::getenv("VORLENT_PROCESS_SOURCE"));
    if (kind.failed()) return {nullptr, std::move(kind.error)};
    return {makeProcessSource(kind.value), {}};
}

}  // namespace vorlent
