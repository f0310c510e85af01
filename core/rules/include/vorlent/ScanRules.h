#pragma once
// Turns the process listing into stray candidates: listing parser, kind detection,
// item building, wrapper folding and the user's filters. Stateless.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorlent/CustomRule.h"
#include "vorlent/IgnoreRule.h"
#include "vorlent/ProcessItem.h"
#include "vorlent/ProcessRecord.h"

namespace vorlent {
struct ProcessCwd;
}

namespace vorlent::ScanRules {

using PidSet = std::unordered_set<Pid>;
using KindSet = std::unordered_set<ProcessKind>;

inline constexpr double defaultElapsedThreshold = 1800.0;

// What the listing line does not say about a process.
struct ProcessFacts {
    // Base name of its executable; empty when that cannot be read (argv[0] is used then).
    std::string program;
    // Its real user is ours (root's are root's own): only then is it the caller's to end. A
    // process of another user is never a candidate, even for root.
    bool ownedByCaller = true;
    // Its executable, the whole /proc/PID/exe link; empty when that cannot be read.
    std::string executable = {};
    bool operator==(const ProcessFacts&) const = default;
};
// Facts of one listed process, checked against the start time the scan paired with its line;
// absent when the process cannot be read or is no longer that instance.
using FactsProvider =
    std::function<std::optional<ProcessFacts>(Pid, const std::optional<ProcStartTime>&)>;
// Every TCP port on which each of these PIDs listens (the PIDs without a listener left out);
// absent when the sockets could not be read.
using ListenerLookup = std::function<std::optional<std::map<Pid, std::set<std::int64_t>>>(
    const std::vector<Pid>& pids)>;

// What the user's settings make of one enumeration: when a quiet process counts as old, which
// processes are left out, and the user's own kinds.
struct Filters {
    double elapsedThreshold = defaultElapsedThreshold;
    // A candidate whose command line contains one of these, in any case, is left out (an empty
    // name leaves out nothing). Ignore rules scoped to a folder are applyScopedIgnores's.
    std::vector<std::string> plainIgnoreNames = {};
    // Processes the user dismissed from the list: left out while they run.
    PidSet dismissedPIDs = {};
    // Rows of these kinds are left out, after the folding: a wrapper of a disabled kind still
    // folds with its child.
    KindSet disabledKinds = {};
    // Matched before the built-in kinds, in order.
    std::vector<CustomRule> customRules = {};
    bool operator==(const Filters&) const = default;
};

// The rest of what one enumeration needs on a real system. Left empty (tests on fixed input),
// every candidate counts as the user's own and its program is read from argv[0].
struct ScanContext {
    FactsProvider facts;
    // Main processes of running containers: they are ended through Docker, so they stay
    // candidates whoever runs them.
    PidSet containerPIDs;
    // With a lookup, the rows learn every port they listen on, and a row holding one of
    // registeredPorts is kept out of the safe bucket. When the lookup
    // could not read the sockets, no row can be cleared of serving one: all stay in review.
    ListenerLookup listeners;
    std::set<std::int64_t> registeredPorts;
};

// A shell that runs a command string and stays the parent of what it starts (Debian's dash
// does not exec the last command): one link of the chain from a launcher to its tool.
struct ShellLink {
    Pid ppid = 0;
    double cpuPercent = 0;
    std::int64_t rssKB = 0;
    bool operator==(const ShellLink&) const = default;
};
using ShellLinks = std::unordered_map<Pid, ShellLink>;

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

std::optional<PSLine> parsePSLine(std::string_view line);
// [[dd-]hh:]mm:ss to seconds; unreadable parts count as 0. Never fails.
double parseElapsed(std::string_view text);
// The ps adapter: a parsed line as a record, its columns converted (unreadable numbers count
// as 0). ps has no start time column, so the record has none.
ProcessRecord recordOf(const PSLine& line);
// Every line of ps's listing that parses, in order.
std::vector<ProcessRecord> parseListing(std::string_view psOutput);

// First matching rule on the lower-cased command line; never returns custom.
std::optional<ProcessKind> detectKind(std::string_view command);
bool hasDevModeFlag(std::string_view command);

RiskTier riskTier(ProcessKind kind, bool hasTTY, bool isOrphan, bool isOld);

// Package-manager wrapper test used by the folding (and by the kill core for descendants):
// npm and npx, `pnpm run/exec/dlx`, pnpx, `yarn run/dlx`, `bun run`, `bun x` and bunx.
bool isWrapperCommand(std::string_view command);
// The user's service manager: the systemd binary run with --user.
bool isServiceManagerCommand(std::string_view command);
// sh, dash, bash, zsh, ksh, mksh, fish or busybox's sh given `-c STRING` (options may come
// first: `bash -lc …`, `sh -e -c …`). Such a shell is never a candidate of its own.
bool isShellCommandString(std::string_view command);

// Builds one item from a listed process, or absent when it is not a candidate. Its tier does
// not yet count the ports it listens on: enumerate judges those once the rows are folded.
// serviceManagerPIDs: PIDs whose parent counts like PID 1 (see ProcessItem).
std::optional<ProcessItem> makeItem(const ProcessRecord& record, double elapsedThreshold,
                                    const std::vector<CustomRule>& customRules,
                                    const PidSet& serviceManagerPIDs = {});
// The candidates among the listed processes, folded, merged and filtered.
std::vector<ProcessItem> enumerate(const std::vector<ProcessRecord>& listing,
                                   const Filters& filters = {}, const ScanContext& context = {});
// Each npm/npx (pnpm, yarn, bun) wrapper with exactly one candidate child becomes one row: the
// wrapper's identity (PID, parent, terminal, age, start time) with the child's command and kind.
// The row's tier is that kind's for the wrapper's quietness (a child on a terminal the wrapper
// lacks keeps it in review); a registered port held by any of its processes is the
// enumeration's to judge, after the folding. A wrapper whose only candidate descendant is
// reached through shells alone folds with it as with a direct child; the shells' CPU and memory
// join.
std::vector<ProcessItem> collapseWrappers(std::vector<ProcessItem> items, const ShellLinks& shells,
                                          double elapsedThreshold = defaultElapsedThreshold);
// A row whose parent (through shells) is a process of another row of the same kind (and the
// same custom label), or a plain Node process below a JavaScript test runner's row, joins that
// row: a tool's workers are the tool, and ending the row ends them with it. CPU and memory are
// summed and the members recorded; the row keeps its top process's tier (a safe row holding a
// member on a terminal needs review).
std::vector<ProcessItem> mergeSameKind(std::vector<ProcessItem> items,
                                       const ShellLinks& shells = {});

// Folders compare as CwdResolver::isUnder does with the given home, so a rule written as
// "/home/me/shop", "~/shop/./" or through a link matches a process in "~/shop". A process whose
// folder is not known is hidden by any folder-scoped rule its command matches: it may well be in
// that folder, and a row the user asked to ignore must never be one that Clean all ends.
std::vector<ProcessItem> applyScopedIgnores(std::vector<ProcessItem> items,
                                            const std::unordered_map<Pid, ProcessCwd>& cwds,
                                            const std::vector<IgnoreRule>& rules,
                                            std::string_view home = {});

}  // namespace vorlent::ScanRules
