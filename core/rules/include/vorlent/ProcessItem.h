#pragma once
// The records every other module passes around when it talks about a stray candidate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorlent/CustomRule.h"
#include "vorlent/ProcessInstance.h"

namespace vorlent {

// Declaration order matters: lists of kinds in the UI and settings follow it.
enum class ProcessKind {
    docker,
    uvicorn,
    npm,
    pytest,
    vitest,
    vite,
    jest,
    playwrightTest,
    playwrightMCP,
    chromeHelper,
    bun,
    node,
    nextjs,
    astro,
    cargo,
    goRun,
    electron,
    llmServer,
    mcpServer,
    mocha,
    nuxt,
    parcel,
    storybook,
    webpack,
    esbuild,
    turbo,
    nx,
    nodemon,
    tsx,
    tscWatch,
    viteNode,
    httpServer,
    django,
    flask,
    gunicorn,
    jupyter,
    pythonHTTPServer,
    rails,
    pnpm,
    yarn,
    custom,
};

// What ending a process of a kind risks before its quietness is known: a runtime or service
// that may hold anything, a server or build tool the user may come back to, a test runner or
// helper whose work is done when nobody watches it, or the user's own rule.
enum class KindFamily { runtime, server, runner, custom };

namespace ProcessKinds {
inline constexpr std::size_t count = 41;
// All kinds in declaration order (docker first, custom last).
const std::array<ProcessKind, count>& allCases();
// The stored form ("playwrightMCP"), exactly the case name.
std::string_view rawValue(ProcessKind kind);
// Case-sensitive inverse of rawValue; absent for any other text.
std::optional<ProcessKind> fromRawValue(std::string_view raw);
// Human-readable name ("Playwright test", "Next.js").
std::string_view label(ProcessKind kind);
KindFamily family(ProcessKind kind);
}  // namespace ProcessKinds

enum class RiskTier { easy, moderate, high };
enum class Bucket { safe, needsReview };

struct ProcessItem {
    Pid pid = 0;
    Pid ppid = 0;
    std::string command;  // full command line, trimmed
    double elapsed = 0;   // seconds since start
    std::string tty;      // as listed ("?" when none)
    ProcessKind kind = ProcessKind::node;
    std::optional<std::string> customLabel;
    RiskTier riskTier = RiskTier::high;
    double cpuPercent = 0;
    std::int64_t rssKB = 0;
    std::optional<ProcStartTime> startTime;
    // The parent is the user's service manager (systemd --user, a child subreaper): on a
    // systemd desktop that is where a process whose launcher died ends up, so it counts
    // exactly like a parent of PID 1 wherever orphans matter.
    bool parentIsServiceManager = false;
    // The other processes this row stands for: a folded wrapper's child and the shells between
    // them, and the workers of the same tool below it. Ending the row ends them too.
    std::vector<Pid> memberPIDs;
    // Every TCP port on which the row's processes listen, when the scan looked them up.
    std::set<std::int64_t> listeningPorts;
    // The row's own process as the scan found it. The kill reads it again once it has pinned
    // the process, and a process that has exec'd another program since is not ended in the
    // row's name. executable: the /proc/PID/exe link, empty when it could not be read.
    std::string executable;
    // What the process's own command line was recognised as: the kind, or the custom rule that
    // named it. It differs from the row's kind for a folded wrapper (npm, while the row shows
    // the server it started); absent, it is the row's kind.
    std::optional<ProcessKind> ownKind;
    std::optional<CustomRule> ownRule;

    bool operator==(const ProcessItem&) const = default;

    Pid id() const { return pid; }
    ProcessInstance instance() const { return {pid, startTime}; }
    Bucket bucket() const {
        return riskTier == RiskTier::easy ? Bucket::safe : Bucket::needsReview;
    }
    // customLabel when present, else the kind's label.
    std::string displayLabel() const;
    // Short executable name: "/usr/local/bin/node x" gives "bin/node", "node x" gives "node".
    std::string displayPath() const;
    bool hasTTY() const { return isTTYAttached(tty); }
    // Re-parented to init (PID 1) or to the user's service manager.
    bool isOrphan() const { return ppid == 1 || parentIsServiceManager; }

    // False for "", "??", "?", "-" (after trimming horizontal white space).
    static bool isTTYAttached(std::string_view tty);
};

}  // namespace vorlent
