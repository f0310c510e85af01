#pragma once
// Turns the process listing into stray candidates: listing parser, kind detection,
// item building, wrapper folding and the user's filters. Stateless.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorlent/CustomRule.h"
#include "vorlent/IgnoreRule.h"
#include "vorlent/ProcessItem.h"

namespace vorlent {
struct ProcessCwd;
}

namespace vorlent::ScanCore {

using PidSet = std::unordered_set<Pid>;
using KindSet = std::unordered_set<ProcessKind>;
using StartTimeProvider = std::function<std::optional<ProcStartTime>(Pid)>;

inline constexpr double defaultElapsedThreshold = 1800.0;

// One parsed listing line; only the ids are converted.
struct PSLine {
    Pid pid = 0;
    Pid ppid = 0;
    std::string etime;
    std::string tty;
    std::string pcpu;
    std::string rss;
    std::string args;
    bool operator==(const PSLine&) const = default;
};

// The listing text (ProcessSource::listing()).
std::string runPS();
std::optional<PSLine> parsePSLine(std::string_view line);
// [[dd-]hh:]mm:ss to seconds; unreadable parts count as 0. Never fails.
double parseElapsed(std::string_view text);

// First matching rule on the lower-cased command line; never returns custom.
std::optional<ProcessKind> detectKind(std::string_view command);
bool hasDevModeFlag(std::string_view command);

RiskTier riskTier(ProcessKind kind, bool hasTTY, bool isOrphan, bool isOld);

// npm/npx wrapper test used by the folding (and by the kill core for descendants).
bool isWrapperCommand(std::string_view command);
// The user's service manager: the systemd binary run with --user.
bool isServiceManagerCommand(std::string_view command);

// Builds one item from a listing line, or absent when it is not a candidate.
// serviceManagerPIDs: PIDs whose parent counts like PID 1 (see ProcessItem).
std::optional<ProcessItem> makeItem(std::string_view line, double elapsedThreshold,
                                    const PidSet& registeredPIDs,
                                    const std::vector<CustomRule>& customRules,
                                    const StartTimeProvider& startTimeProvider = {},
                                    const PidSet& serviceManagerPIDs = {});

std::vector<ProcessItem> enumerate(double elapsedThreshold,
                                   const std::optional<std::string>& psOutput,
                                   const std::optional<PidSet>& registeredPIDs,
                                   const std::vector<std::string>& ignoredNames,
                                   const PidSet& dismissedPIDs, const KindSet& disabledKinds,
                                   const std::vector<CustomRule>& customRules,
                                   const StartTimeProvider& startTimeProvider = {});

std::vector<ProcessItem> collapseWrappers(const std::vector<ProcessItem>& items);

// displayPath of the first item with that PID; absent for parent PIDs below 2.
std::optional<std::string> parentCommand(Pid ppid, const std::vector<ProcessItem>& items);

std::vector<ProcessItem> applyScopedIgnores(const std::vector<ProcessItem>& items,
                                            const std::unordered_map<Pid, ProcessCwd>& cwds,
                                            const std::vector<IgnoreRule>& rules);

}  // namespace vorlent::ScanCore
