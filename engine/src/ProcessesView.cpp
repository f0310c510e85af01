/*
 * Builds the texts, groups and row states of the process list from scan results. The ProcessesView
 * functions work from their arguments; the ProcessesModel methods feed them with the held rows in
 * rows_ when there are any, and otherwise with the engine's latest scan. Filtering and bucketing
 * give the safe and review lists, and dropping protected and non-actionable rows from the safe one
 * gives what a clean may sweep. The menu's clean follows the same path on a copy without the
 * search text, and is checked again when it is about to run.
 */
#include "vorlent/engine/ProcessesModel.h"

#include <algorithm>
#include <numeric>

#include "vorlent/AncestryResolver.h"
#include "vorlent/ScanRules.h"
#include "vorlent/ScanRun.h"
#include "vorlent/Text.h"
#include "vorlent/engine/ScanEngine.h"

namespace vorlent {

namespace ProcessesView {

// The first that applies wins: a custom rule's label, the working directory's label, then the
// display path. The same text serves as sort key in grouped and as search text in matchesFilter.
std::string rowDescriptor(const ProcessItem& item, const CwdMap& cwds) {
    if (item.kind == ProcessKind::custom && item.customLabel) return *item.customLabel;
    if (auto it = cwds.find(item.pid); it != cwds.end()) return it->second.label;
    return item.displayPath();
}

// A blank query matches every row. Otherwise a hit in the command, the descriptor or a listening
// port is enough.
bool matchesFilter(const ProcessItem& item, std::string_view filterText, const CwdMap& cwds,
                   const ListeningMap& listeningPorts) {
    auto query = Text::trimSpacesAndTabs(filterText);
    if (query.empty()) return true;
    if (Text::containsCaseInsensitive(item.command, query)) return true;
    if (Text::containsCaseInsensitive(rowDescriptor(item, cwds), query)) return true;
    if (auto it = listeningPorts.find(item.pid); it != listeningPorts.end()) {
        // Ports match on any run of digits: the query "300" finds both 3000 and 13000.
        for (auto port : it->second)
            if (std::to_string(port).find(query) != std::string::npos) return true;
    }
    return false;
}

// Groups follow the order of allCases, and kinds without items get no group. Within a group, rows
// sort by descriptor without regard to case, then by PID.
std::vector<ProcessGroup> grouped(const std::vector<ProcessItem>& items, const CwdMap& cwds) {
    std::vector<ProcessGroup> groups;
    for (auto kind : ProcessKinds::allCases()) {
        // The descriptor is worked out once per item and kept beside it, so the sort does not
        // rebuild it at every comparison.
        std::vector<std::pair<std::string, ProcessItem>> keyed;
        for (const auto& item : items)
            if (item.kind == kind) keyed.emplace_back(rowDescriptor(item, cwds), item);
        if (keyed.empty()) continue;
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            int c = Text::localeCompareCaseInsensitive(a.first, b.first);
            if (c != 0) return c < 0;
            // Equal descriptors fall back to the PID, so such rows do not swap places when a scan
            // lists them in another order.
            return a.second.pid < b.second.pid;
        });
        ProcessGroup group{kind, {}};
        for (auto& [key, item] : keyed) group.items.push_back(std::move(item));
        groups.push_back(std::move(group));
    }
    return groups;
}

// All four signs must hold: sustained low CPU in the history, an age at or above the threshold, no
// terminal, and a dev-mode flag in the command. The start time goes with the PID because a PID
// alone can be reused.
bool isIdleDevServer(const ProcessItem& item, const ScanHistory& history, double elapsedThreshold) {
    return history.isSustainedLowCPU(item.pid, item.startTime, 1.0, 3) &&
           elapsedThreshold <= item.elapsed && !ProcessItem::isTTYAttached(item.tty) &&
           ScanRules::hasDevModeFlag(item.command);
}

// Adds the raw numbers and formats only the sums, so rounding happens once per group and not once
// per row.
std::pair<std::string, std::string> groupTotals(const ProcessGroup& group) {
    double cpu = 0;
    std::int64_t kb = 0;
    for (const auto& item : group.items) {
        cpu += item.cpuPercent;
        kb += item.rssKB;
    }
    return {Formatting::cpuString(cpu), Formatting::ramString(kb)};
}

// Ports 3000 and 8080 give ":3000, :8080 listening". No ports gives no line at all, not an empty
// one.
std::optional<std::string> portsLine(const PortSet& ports) {
    if (ports.empty()) return std::nullopt;
    std::string line;
    for (auto port : ports) {  // a std::set: ascending
        if (!line.empty()) line += ", ";
        line += ":" + std::to_string(port);
    }
    return line + " listening";
}

std::string factsLine(const ProcessItem& item) {
    return "tty " + item.tty + "  ·  ppid " + std::to_string(item.ppid) + "  ·  age " +
           Formatting::ageString(item.elapsed);
}

// memberPIDs leaves out the item itself, hence the + 1 and the separate first entry. PID 10 with
// members 11 and 12 reads "holds 3 processes: 10, 11, 12", each PID followed by its label when the
// table has one.
std::optional<std::string> membersLine(const ProcessItem& item, const ProcessTable& table) {
    if (item.memberPIDs.empty()) return std::nullopt;
    std::string line = "holds " + std::to_string(item.memberPIDs.size() + 1) + " processes: ";
    auto add = [&](Pid pid, bool first) {
        if (!first) line += ", ";
        line += std::to_string(pid);
        if (auto it = table.find(pid); it != table.end() && !it->second.label.empty())
            line += " " + it->second.label;
    };
    add(item.pid, true);
    for (Pid pid : item.memberPIDs) add(pid, false);
    return line;
}

std::string noMatchText(std::string_view filterText) {
    return "No processes match “" + std::string(filterText) + "”.";
}
std::string safeHeader(std::size_t n) {
    return "Safe to clean (" + std::to_string(n) + ")";
}
std::string reclaimableText(std::int64_t kb) {
    return "~" + Formatting::ramString(kb) + " reclaimable";
}
std::string reviewHeader(std::size_t n) {
    return "Needs review (" + std::to_string(n) + ")";
}
std::string pidText(Pid pid) {
    return "PID " + std::to_string(pid);
}
std::string killTooltip(Pid pid) {
    return "Kill PID " + std::to_string(pid);
}

std::string refreshTooltip(Tab tab) {
    switch (tab) {
        case Tab::processes:
            return "Rescan (restores hidden items)";
        case Tab::containers:
            return "Refresh containers";
        case Tab::cleaned:
            break;
    }
    return "Nothing to refresh";
}
bool refreshEnabled(Tab tab) {
    return tab != Tab::cleaned;
}

// The copy entries are there for every row; the reveal entry is added only when the scan read a
// working directory.
std::vector<ContextMenuEntry> contextMenu(const ProcessItem& item, const CwdMap& cwds,
                                          const std::string& home) {
    auto pid = std::to_string(item.pid);
    std::vector<ContextMenuEntry> entries{
        {"Copy PID", ContextMenuEntry::Action::copy, pid},
        {"Copy command line", ContextMenuEntry::Action::copy, item.command},
        {"Copy `kill " + pid + "`", ContextMenuEntry::Action::copy, "kill " + pid},
    };
    if (auto it = cwds.find(item.pid); it != cwds.end()) {
        auto path = it->second.fullPath;
        // Expands a leading tilde, since the path is handed on for opening and not just for
        // display. substr(1) keeps the slash: "~/app" with home "/home/u" becomes "/home/u/app". A
        // path such as "~bob/x" stays as it is.
        if (path == "~" || path.rfind("~/", 0) == 0) path = home + path.substr(1);
        entries.push_back(
            {"Reveal working directory in file manager", ContextMenuEntry::Action::reveal, path});
    }
    return entries;
}

}  // namespace ProcessesView

// MARK: ProcessesModel

const std::vector<ProcessItem>& ProcessesModel::shownItems() const {
    // shownItems, shownCwds and shownPorts must choose their source by the same test, so that
    // rows, folders and ports come from one scan. Mixing them could put another process's folder
    // on a row whose PID was reused.
    return rows_ ? rows_->shown().items : engine_->scanCycle().items();
}
const CwdMap& ProcessesModel::shownCwds() const {
    return rows_ ? rows_->shown().cwds : engine_->scanCycle().cwds();
}
const ListeningMap& ProcessesModel::shownPorts() const {
    return rows_ ? rows_->shown().listeningPorts : engine_->scanCycle().listeningPorts();
}

// The engine's answer is used only if the shown scan and the latest one agree on the row's folder.
// If they differ, the row counts as protected as soon as any project is protected.
bool ProcessesModel::isProtected(const ProcessItem& item) const {
    // The engine knows the rows of its last scan; a held row whose folder that scan read
    // differently was not checked, and counts as protected rather than resolve folders here.
    const auto& shown = shownCwds();
    const auto& current = engine_->scanCycle().cwds();
    auto held = shown.find(item.pid);
    auto now = current.find(item.pid);
    // Two missing folders count as the same, and a folder known to only one of the scans counts as
    // different.
    const bool sameFolder = held == shown.end()
                                ? now == current.end()
                                : now != current.end() && now->second == held->second;
    if (sameFolder) return engine_->scanCycle().isProtected(item);
    return !engine_->settings().protectedProjects().empty();
}

bool ProcessesModel::isEnding(const ProcessItem& item) const {
    return engine_->killService().isBeingKilled(item);
}

// Looks at the rows before filtering; otherwise a query without matches would hide the very field
// needed to clear it.
bool ProcessesModel::showsSearchField() const {
    return selectedTab == Tab::processes && !shownItems().empty();
}

std::vector<ProcessItem> ProcessesModel::safeItems() const {
    std::vector<ProcessItem> out;
    for (const auto& item : shownItems())
        if (item.bucket() == Bucket::safe && matchesFilter(item)) out.push_back(item);
    return out;
}

std::vector<ProcessItem> ProcessesModel::reviewItems() const {
    std::vector<ProcessItem> out;
    for (const auto& item : shownItems())
        if (item.bucket() == Bucket::needsReview && matchesFilter(item)) out.push_back(item);
    return out;
}

// What "Clean all" may take: safe rows that pass the filter, without the protected ones and those
// isActionable turns down.
std::vector<ProcessItem> ProcessesModel::sweepableSafeItems() const {
    auto out = safeItems();
    std::erase_if(
        out, [this](const ProcessItem& item) { return isProtected(item) || !isActionable(item); });
    return out;
}

// Returns nothing when a clean can go ahead. Unreadable preferences are tested first, because the
// protection answers behind sweepableSafeItems cannot be relied on then.
std::optional<std::string> ProcessesModel::cleanAllDisabledReason() const {
    // Unreadable preferences hide which projects are protected: nothing is swept then.
    if (auto blocked = engine_->settings().cleanBlockedReason()) return blocked;
    if (!sweepableSafeItems().empty()) return std::nullopt;
    bool ending = false;
    bool gone = false;
    for (const auto& item : safeItems()) {
        // Protected rows would not be swept anyway, so their state must not become the reason
        // given.
        if (isProtected(item)) continue;
        ending |= isEnding(item);
        gone |= isGone(item);
    }
    // One row still being ended outranks any number of gone ones, as only one reason is shown.
    if (ending) return "Already ending the listed processes";
    if (gone) return "The listed processes are gone; the list updates when the pointer leaves it";
    return "Nothing to clean: every listed process is in a protected project";
}

// Works out the menu entry's targets, label and reason together, so that the number in the label
// is the number of targets handed over.
ProcessesModel::MenuClean ProcessesModel::menuClean() const {
    // The search text belongs to the list, not to the menu. Clearing it on a copy leaves what the
    // user typed untouched.
    ProcessesModel unfiltered = *this;
    unfiltered.filterText.clear();
    MenuClean menu;
    menu.targets = unfiltered.sweepableSafeItems();
    menu.disabledReason = engine_->settings().cleanBlockedReason();
    // A list without safe rows gets its own sentence; safe rows that cannot be swept get theirs
    // from cleanAllDisabledReason.
    if (!menu.disabledReason && menu.targets.empty())
        menu.disabledReason = unfiltered.safeItems().empty()
                                  ? std::string("Nothing is safe to clean")
                                  : unfiltered.cleanAllDisabledReason();
    // Unreadable preferences can block the clean while targets were found. Dropping them keeps a
    // disabled entry at "(0)" and leaves a caller nothing to end.
    if (menu.disabledReason) menu.targets.clear();
    menu.label = "Clean Safe Strays (" + std::to_string(menu.targets.size()) + ")";
    if (menu.disabledReason && !menu.disabledReason->empty()) {
        // The reasons are the engine's own sentences, which begin with an ASCII capital.
        std::string reason = *menu.disabledReason;
        // Adding 32 turns an ASCII capital into its small letter, 'N' (78) into 'n' (110). The
        // range test leaves every other first byte alone.
        if (reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] + 32);
        menu.label += " — " + reason;
    }
    return menu;
}

// Narrows the counted items to those still sweepable at the moment of the click. It never adds
// any: if 3 were counted, one has since become protected and a new stray has appeared, 2 are
// returned.
std::vector<ProcessItem> ProcessesModel::menuCleanTargetsNow(
    const std::vector<ProcessItem>& counted) const {
    ProcessesModel unfiltered = *this;
    unfiltered.filterText.clear();
    if (unfiltered.cleanAllDisabledReason()) return {};
    const auto now = unfiltered.sweepableSafeItems();
    std::vector<ProcessItem> targets;
    for (const ProcessItem& item : counted) {
        const bool still = std::any_of(now.begin(), now.end(), [&](const ProcessItem& other) {
            // Compared by instance, because a PID alone could by now belong to another process
            // than the one counted.
            return other.instance() == item.instance();
        });
        if (still) targets.push_back(item);
    }
    return targets;
}

// Adds up just the rows a clean would take, so protected memory is not promised as reclaimable.
std::int64_t ProcessesModel::safeReclaimableKB() const {
    std::int64_t sum = 0;
    for (const auto& item : sweepableSafeItems()) sum += item.rssKB;
    return sum;
}

std::vector<ProcessGroup> ProcessesModel::grouped(const std::vector<ProcessItem>& items) const {
    return ProcessesView::grouped(items, shownCwds());
}

bool ProcessesModel::matchesFilter(const ProcessItem& item) const {
    return ProcessesView::matchesFilter(item, filterText, shownCwds(), shownPorts());
}

std::string ProcessesModel::rowDescriptor(const ProcessItem& item) const {
    return ProcessesView::rowDescriptor(item, shownCwds());
}

// Folds a kind that holds a high-risk process the first time that kind turns up. seenKinds makes
// this a single decision per kind, so calling it after later scans does not undo what the user
// folded or opened.
void ProcessesModel::initCollapsedKinds() {
    for (const auto& group : grouped(engine_->scanCycle().items())) {
        if (!seenKinds.insert(group.kind).second) continue;
        bool risky = std::any_of(group.items.begin(), group.items.end(),
                                 [](const ProcessItem& i) { return i.riskTier == RiskTier::high; });
        if (risky) collapsedKinds.insert(group.kind);
    }
}

void ProcessesModel::toggleCollapsed(ProcessKind kind) {
    // erase returns 0 when the kind was not there, which is the case where it has to be added.
    if (!collapsedKinds.erase(kind)) collapsedKinds.insert(kind);
}

void ProcessesModel::toggleExpanded(Pid pid) {
    if (!expandedPIDs.erase(pid)) expandedPIDs.insert(pid);
}

// The containers tab starts no process scan; it only moves its token on.
void ProcessesModel::refreshPressed(ScanEngine& engine) {
    switch (selectedTab) {
        case Tab::processes:
            engine.scanCycle().rescan();
            break;
        case Tab::containers:
            ++containerRefreshToken;
            break;
        case Tab::cleaned:
            break;
    }
}

bool ProcessesModel::isOld(const ProcessItem& item) const {
    return engine_->settings().elapsedThreshold() <= item.elapsed;
}

// False for review rows even when their folder is known, as only safe rows offer protection.
bool ProcessesModel::hasWorkingDirectory(const ProcessItem& item) const {
    return item.bucket() == Bucket::safe && shownCwds().count(item.pid) > 0;
}

bool ProcessesModel::showsLock(const ProcessItem& item) const {
    return item.bucket() == Bucket::safe && isProtected(item);
}

std::string ProcessesModel::descriptorTooltip(const ProcessItem& item) const {
    if (auto it = shownCwds().find(item.pid); it != shownCwds().end()) return it->second.fullPath;
    return item.command;
}

std::string ProcessesModel::protectTooltip(const ProcessItem& item) const {
    return showsLock(item) ? "Un-protect this project"
                           : "Protect: keep this project out of “Clean all”";
}

// cleanable and showsLock exclude each other, and a review row has neither. Both come from one
// isProtected answer, so they cannot disagree within a row.
ProcessRow ProcessesModel::row(const ProcessItem& item) const {
    ProcessRow r;
    r.descriptor = rowDescriptor(item);
    r.descriptorTooltip = descriptorTooltip(item);
    const bool protectedRow = isProtected(item);
    const bool safe = item.bucket() == Bucket::safe;
    r.cleanable = safe && !protectedRow;
    r.showsLock = safe && protectedRow;
    const bool knownFolder = hasWorkingDirectory(item);
    // A row can be locked without a known folder, since the engine treats a missing protection
    // answer as protected. The tooltip tells the two cases apart.
    if (r.showsLock)
        r.lockTooltip =
            knownFolder ? ProcessesView::protectedTooltip : ProcessesView::unknownFolderTooltip;
    if (knownFolder) r.protectTooltip = protectTooltip(item);
    r.expanded = isExpanded(item.pid);
    return r;
}

// Ports, ancestors, owners and open files come from the engine's latest scan, not from held rows,
// so they can be newer than the row they describe.
ProcessDetails ProcessesModel::details(const ProcessItem& item) const {
    ProcessDetails d;
    if (!ProcessItem::isTTYAttached(item.tty)) d.tags.emplace_back("no tty");
    if (item.isOrphan()) d.tags.emplace_back("orphan");
    if (isOld(item)) d.tags.emplace_back("old");
    if (ProcessesView::isIdleDevServer(item, engine_->scanCycle().scanHistory(),
                                       engine_->settings().elapsedThreshold()))
        d.idleLine = ProcessDetails::idleText;
    d.factsLine = ProcessesView::factsLine(item);
    d.command = item.command;
    if (auto it = engine_->scanCycle().listeningPorts().find(item.pid);
        it != engine_->scanCycle().listeningPorts().end())
        d.portsLine = ProcessesView::portsLine(it->second);
    d.membersLine = ProcessesView::membersLine(item, engine_->scanCycle().processTable());
    auto chain = AncestryResolver::ancestorChain(item.ppid, engine_->scanCycle().processTable());
    if (!chain.empty()) {
        std::string line = "child of ";
        // A chain of "zsh" and "tmux" reads "child of zsh ← tmux", starting from the direct
        // parent.
        for (std::size_t i = 0; i < chain.size(); ++i) line += (i ? " ← " : "") + chain[i];
        d.childOfLine = line;
    }
    // A known owner wins. That Docker gave no answer is mentioned only when no owner was found.
    if (auto it = engine_->scanCycle().containerOwners().find(item.pid);
        it != engine_->scanCycle().containerOwners().end())
        d.containerLine = "owned by container " + it->second;
    else if (engine_->scanCycle().dockerUnanswered())
        d.containerLine = ProcessDetails::dockerUnanswered;
    // No entry means the files have not been loaded, and the section stays empty. An error
    // replaces the list with a note, and files beyond the loaded ones appear as a "+N more" count.
    if (auto it = engine_->scanCycle().openFiles().find(item.pid);
        it != engine_->scanCycle().openFiles().end()) {
        if (!it->second.error.empty()) {
            d.openFilesNote = ProcessDetails::openFilesUnreadable;
        } else {
            for (const auto& f : it->second.files) d.openFiles.push_back(f.name);
            if (auto more = it->second.overflow(); more > 0)
                d.openFilesMore = "+" + std::to_string(more) + " more";
        }
    }
    return d;
}

std::vector<ProcessesView::ContextMenuEntry> ProcessesModel::contextMenu(
    const ProcessItem& item) const {
    return ProcessesView::contextMenu(item, shownCwds(), engine_->home());
}

// Returns the changed list and stores nothing; the caller has to save it. A row without a known
// folder gives nullopt, as there is no path to add or remove.
std::optional<std::vector<std::string>> ProcessesModel::toggledProtectedProjects(
    const ProcessItem& item) const {
    auto it = shownCwds().find(item.pid);
    if (it == shownCwds().end()) return std::nullopt;
    const auto& cwd = it->second;
    auto list = engine_->settings().protectedProjects();
    if (!isProtected(item)) {
        // The project root is preferred, so that processes started in other folders of the same
        // project are covered too.
        list.push_back(cwd.projectRoot ? *cwd.projectRoot : cwd.fullPath);
    } else {
        // Every entry that covers the folder has to go, or the row would stay protected. For
        // /w/app/src, both /w and /w/app are removed, which also frees other projects under /w.
        std::erase_if(list, [&](const std::string& entry) {
            return CwdResolver::isUnderFolder(cwd.fullPath, entry, engine_->home());
        });
    }
    return list;
}

}  // namespace vorlent
