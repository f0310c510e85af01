#pragma once
// The Processes tab's decisions, apart from drawing: filtering, sections, grouping, row
// texts, the details block and the view state (tab, expanded rows, collapsed groups, filter).
// Main thread only; everything is computed afresh from the engine on each call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vorlent/AncestryResolver.h"
#include "vorlent/CwdResolver.h"
#include "vorlent/Formatting.h"
#include "vorlent/OpenFilesResolver.h"
#include "vorlent/PortRegistry.h"
#include "vorlent/ProcessItem.h"
#include "vorlent/ScanHistory.h"
#include "vorlent/engine/HeldRows.h"

namespace vorlent {

class ScanEngine;

enum class Tab { processes, containers, cleaned };

struct ProcessGroup {
    ProcessKind kind = ProcessKind::node;
    std::vector<ProcessItem> items;  // never empty
    bool operator==(const ProcessGroup&) const = default;
};

// The details ("Why is this here?") block of one row. Absent/empty members are lines not shown.
struct ProcessDetails {
    std::vector<std::string> tags;             // "no tty", "orphan", "old"
    std::optional<std::string> idleLine;       // idle dev server verdict
    std::string factsLine;                     // "tty ?  ·  ppid 1  ·  age 1h"
    std::string command;                       // whole command line
    std::optional<std::string> portsLine;      // ":3000, :5173 listening"
    std::optional<std::string> membersLine;    // "holds 3 processes: 40 npm, 41 sh, 42 node"
    std::optional<std::string> childOfLine;    // "child of zsh ← login"
    std::optional<std::string> containerLine;  // "owned by container web-1"
    std::vector<std::string> openFiles;        // names; empty: no open-files lines
    std::optional<std::string> openFilesMore;  // "+25 more"
    // The open files could not be read: said under the header instead of a list.
    std::optional<std::string> openFilesNote;
    bool operator==(const ProcessDetails&) const = default;

    static constexpr const char* openFilesHeader = "open files";
    static constexpr const char* openFilesUnreadable = "could not be read";
    // The containerLine while Docker did not answer which processes its containers own.
    static constexpr const char* dockerUnanswered = "container unknown: Docker did not answer";
    static constexpr const char* idleText =
        "idle dev server — sustained low CPU across recent scans";
};

// What one row of the Processes tab shows, beside the item's own fields.
struct ProcessRow {
    std::string descriptor;         // "web · ~/code/web"
    std::string descriptorTooltip;  // the full working directory, or the command
    bool cleanable = false;         // safe and not under a protected project
    bool showsLock = false;         // safe and protected
    std::string lockTooltip;        // why the lock shows; empty without one
    // The protect button's tooltip; absent when the row has no protect button (not safe, or
    // no working directory).
    std::optional<std::string> protectTooltip;
    bool expanded = false;  // the details block shows
    bool operator==(const ProcessRow&) const = default;
};

namespace ProcessesView {

// Pure helpers (usable without an engine).
std::string rowDescriptor(const ProcessItem& item, const CwdMap& cwds);
bool matchesFilter(const ProcessItem& item, std::string_view filterText, const CwdMap& cwds,
                   const ListeningMap& listeningPorts);
// Kind declaration order; within a kind by descriptor (case-insensitive, user's locale),
// then PID. Kinds without items give no group.
std::vector<ProcessGroup> grouped(const std::vector<ProcessItem>& items, const CwdMap& cwds);
bool isIdleDevServer(const ProcessItem& item, const ScanHistory& history, double elapsedThreshold);
// "·" + "3.0%" + "120 MB" shown after a collapsed group's label: {cpu, ram}.
std::pair<std::string, std::string> groupTotals(const ProcessGroup& group);
// ":3000, :5173 listening"; absent for no ports.
std::optional<std::string> portsLine(const PortSet& ports);
std::string factsLine(const ProcessItem& item);
// The processes a row stands for, the row's own first, each with its name from the table when
// known; absent for a row of one process.
std::optional<std::string> membersLine(const ProcessItem& item, const ProcessTable& table);

inline constexpr const char* emptyText = "No stray processes detected.";
inline constexpr const char* filterPlaceholder = "Filter by command, project, or port";
inline constexpr const char* protectedTooltip = "Protected — kept out of “Clean all”";
// A row whose working folder could not be read may be inside a protected project.
inline constexpr const char* unknownFolderTooltip =
    "Working folder unknown — kept out of “Clean all” while projects are protected";
std::string noMatchText(std::string_view filterText);  // "No processes match “zzz”."
std::string safeHeader(std::size_t sweepableCount);    // "Safe to clean (2)"
std::string reclaimableText(std::int64_t kb);          // "~2 MB reclaimable"
std::string reviewHeader(std::size_t count);           // "Needs review (3)"
std::string pidText(Pid pid);                          // "PID 42"
std::string killTooltip(Pid pid);                      // "Kill PID 42"
std::string refreshTooltip(Tab tab);
bool refreshEnabled(Tab tab);

struct ContextMenuEntry {
    enum class Action { copy, reveal };
    std::string title;
    Action action = Action::copy;
    std::string text;  // copy: the text to put on the clipboard; reveal: the absolute folder
    bool operator==(const ContextMenuEntry&) const = default;
};
std::vector<ContextMenuEntry> contextMenu(const ProcessItem& item, const CwdMap& cwds,
                                          const std::string& home);

}  // namespace ProcessesView

// The popover's view state plus the derived values that read the engine.
class ProcessesModel {
  public:
    explicit ProcessesModel(const ScanEngine& engine) : engine_(&engine) {}

    // Rows come from `rows`' shown scan instead of the engine's latest (the popover holds
    // rows still while the user points at them). Null: the engine's latest.
    void showFrom(const HeldRows* rows) { rows_ = rows; }

    Tab selectedTab = Tab::processes;
    std::int64_t containerRefreshToken = 0;
    std::unordered_set<Pid> expandedPIDs;
    std::unordered_set<ProcessKind> collapsedKinds;
    std::unordered_set<ProcessKind> seenKinds;
    std::string filterText;

    // The search field shows only on the Processes tab with items present.
    bool showsSearchField() const;
    std::vector<ProcessItem> safeItems() const;
    std::vector<ProcessItem> reviewItems() const;
    // safeItems() minus protected ones and rows that cannot be acted on (being ended, or gone
    // from a waiting scan): what this tab's "Clean all" kills.
    std::vector<ProcessItem> sweepableSafeItems() const;
    // Why "Clean all" is off, or absent while it has something to sweep: preferences that
    // cannot be read, rows already being ended or gone, or only protected rows.
    std::optional<std::string> cleanAllDisabledReason() const;
    std::int64_t safeReclaimableKB() const;
    // The tray menu's "Clean Safe Strays": the rows "Clean all" sweeps with no filter, its
    // label ("Clean Safe Strays (2)", or "Clean Safe Strays (0) — nothing is safe to clean")
    // and why it is off (absent when it is on).
    struct MenuClean {
        std::vector<ProcessItem> targets;
        std::string label;
        std::optional<std::string> disabledReason;
    };
    MenuClean menuClean() const;
    // Of what the menu counted, the instances that may still be swept now: a row protected or
    // being ended since the menu opened is left alone.
    std::vector<ProcessItem> menuCleanTargetsNow(const std::vector<ProcessItem>& counted) const;
    std::vector<ProcessGroup> grouped(const std::vector<ProcessItem>& items) const;
    bool matchesFilter(const ProcessItem& item) const;
    std::string rowDescriptor(const ProcessItem& item) const;
    // After each finished scan: kinds seen for the first time with a high-risk item collapse.
    void initCollapsedKinds();
    bool soleSafeKillEnabled() const { return sweepableSafeItems().size() == 1; }

    bool isCollapsed(ProcessKind kind) const { return collapsedKinds.count(kind) > 0; }
    void toggleCollapsed(ProcessKind kind);
    bool isExpanded(Pid pid) const { return expandedPIDs.count(pid) > 0; }
    void toggleExpanded(Pid pid);
    void onPopoverClosed() { filterText.clear(); }
    // Header refresh: rescan (Processes), bump the token (Containers), nothing (Cleaned).
    void refreshPressed(ScanEngine& engine);

    // Row values.
    bool isOld(const ProcessItem& item) const;
    bool hasWorkingDirectory(const ProcessItem& item) const;  // safe items only
    bool showsLock(const ProcessItem& item) const;            // safe and protected
    // Under a protected project, by the working directory the row shows.
    bool isProtected(const ProcessItem& item) const;
    // A kill of this very instance is running (the row reads "Ending…").
    bool isEnding(const ProcessItem& item) const;
    // The row's process is gone from a waiting scan (the row is greyed).
    bool isGone(const ProcessItem& item) const { return rows_ && rows_->isGone(item); }
    // The row's buttons act: neither ending nor gone.
    bool isActionable(const ProcessItem& item) const { return !isEnding(item) && !isGone(item); }
    std::string descriptorTooltip(const ProcessItem& item) const;
    std::string protectTooltip(const ProcessItem& item) const;
    ProcessRow row(const ProcessItem& item) const;
    ProcessDetails details(const ProcessItem& item) const;
    std::vector<ProcessesView::ContextMenuEntry> contextMenu(const ProcessItem& item) const;
    // The protected-projects list after toggling this item's project; absent when the item
    // has no working directory (nothing to toggle). Assign it with setProtectedProjects.
    std::optional<std::vector<std::string>> toggledProtectedProjects(const ProcessItem& item) const;

  private:
    const std::vector<ProcessItem>& shownItems() const;
    const CwdMap& shownCwds() const;
    const ListeningMap& shownPorts() const;

    const ScanEngine* engine_;
    const HeldRows* rows_ = nullptr;
};

}  // namespace vorlent
