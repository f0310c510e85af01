#include "vorlent/engine/ScanEngine.h"

#include <algorithm>
#include <cmath>

#include "vorlent/Formatting.h"
#include "vorlent/Paths.h"
#include "vorlent/ScanRun.h"
#include "vorlent/Text.h"
#include "vorlent/URLScheme.h"

namespace vorlent {

struct ScanEngine::ScanResult {
    ScanRun::Result run;
    ProcessTable processTable;
    std::uint64_t protectionGeneration = 0;  // of the projects run checked the rows against
};

// What one or more cleans did, per process instance: each counts once, as ended when any of
// them ended it.
struct ScanEngine::CleanTally {
    struct Entry {
        std::int64_t rssKB = 0;
        bool ended = false;
        std::string reason;  // why it was not ended, when the kill said
    };
    std::unordered_map<ProcessInstance, Entry> entries;

    void add(const ProcessInstance& key, const Entry& entry) {
        auto [it, inserted] = entries.try_emplace(key, entry);
        if (inserted || it->second.ended) return;
        // Ended by any clean counts as ended; otherwise the latest word on why not holds.
        if (entry.ended || !entry.reason.empty()) it->second = entry;
    }
    void add(const ProcessItem& item, bool ended, std::string reason) {
        add(item.instance(), Entry{item.rssKB, ended, std::move(reason)});
    }
    // Gone counts, whoever ended it; only this engine's own kills are logged. A target
    // missing from the map was not ended.
    static CleanTally of(const std::vector<ProcessItem>& targets, const KillResultMap& results) {
        CleanTally tally;
        for (const auto& item : targets) {
            auto it = results.find(item.pid);
            if (it == results.end())
                tally.add(item, false, {});
            else
                tally.add(item, KillCore::isEnded(it->second.outcome), it->second.reason);
        }
        return tally;
    }
    void merge(const CleanTally& other) {
        for (const auto& [key, entry] : other.entries) add(key, entry);
    }
    CleanSummary summary() const {
        CleanSummary s;
        s.requested = static_cast<std::int64_t>(entries.size());
        std::vector<std::pair<Pid, std::string>> refused;
        for (const auto& [key, entry] : entries) {
            if (!entry.ended) {
                if (!entry.reason.empty()) refused.emplace_back(key.pid, entry.reason);
                continue;
            }
            ++s.cleaned;
            s.reclaimedKB += entry.rssKB;
        }
        // One order whatever the map's: by PID. A reason every target shares (no claims
        // folder, a foreign /proc) is said once.
        std::sort(refused.begin(), refused.end());
        for (auto& [pid, reason] : refused)
            if (std::find(s.notEndedReasons.begin(), s.notEndedReasons.end(), reason) ==
                s.notEndedReasons.end())
                s.notEndedReasons.push_back(std::move(reason));
        return s;
    }
};

struct ScanEngine::CleanRequest {
    std::function<void(CleanSummary)> completion;
    CleanTally carried;  // what the clean that ran when this one was asked for did
};

std::shared_ptr<ScanEngine> ScanEngine::create(Environment environment) {
    std::shared_ptr<ScanEngine> engine(new ScanEngine(std::move(environment)));
    engine->startTimer();  // the timer holds the engine weakly, so it needs the shared_ptr
    return engine;
}

ScanEngine::ScanEngine(Environment environment) : env_(std::move(environment)) {
    if (env_.home.empty()) env_.home = Paths::homeDirectory();
    if (env_.cleanLogFile.empty()) env_.cleanLogFile = CleanLogFile::defaultFileURL();
    if (!env_.clock) env_.clock = [] { return std::chrono::system_clock::now(); };
    if (!env_.uuid) env_.uuid = makeUUID;
    // The main scheduler lets the log retry a held lock later instead of waiting for it here.
    // The pool writes the file, so no write of the log ever runs on the main thread.
    cleanLog_ = std::make_unique<CleanLogStore>(env_.cleanLogFile, env_.cleanLogCap, env_.main,
                                                env_.defaultPool);
    cleanLogFailures_ = cleanLog_->observeWriteFailures(
        [this](const std::string& reason) { reportCleanLogFailure(reason); });
    killService_ = std::make_unique<KillService>(env_.defaultPool, env_.main, env_.kill);
    docker_ = std::make_unique<AsyncDockerService>(env_.defaultPool, env_.main, env_.docker);
    loadSettings();
}

ScanEngine::~ScanEngine() {
    if (timer_) timer_->invalidate();
}

// Stored values go straight into the fields: loading writes nothing back, restarts no timer
// and asks for no permission.
void ScanEngine::loadSettings() {
    auto& prefs = *env_.preferences;
    settingsLoadedUnreadable_ = prefs.unreadableReason().has_value();
    namespace Key = PreferenceKeys;
    auto settings = ScanRun::readSettings(prefs);
    auto interval = prefs.getDouble(Key::scanInterval);
    auto notifications = prefs.getBool(Key::notificationsEnabled);

    elapsedThreshold_ = settings.elapsedThreshold;
    ignoredNames_ = std::move(settings.ignoredNames);
    disabledKinds_ = std::move(settings.disabledKinds);
    customRules_ = std::move(settings.customRules);
    protectedProjects_ = std::move(settings.protectedProjects);
    if (interval && *interval > 0) scanInterval_ = *interval;
    if (notifications && *notifications) notificationsEnabled_ = true;
}

void ScanEngine::resetSettingsFields() {
    elapsedThreshold_ = ScanCore::defaultElapsedThreshold;
    ignoredNames_.clear();
    disabledKinds_.clear();
    customRules_.clear();
    protectedProjects_.clear();
    scanInterval_ = defaultScanInterval;
    notificationsEnabled_ = false;
}

void ScanEngine::reloadSettingsIfRepaired() {
    if (!settingsLoadedUnreadable_ || env_.preferences->unreadableReason()) return;
    double interval = scanInterval_;
    resetSettingsFields();
    loadSettings();
    protectionChanged();
    if (scanInterval_ != interval) startTimer();
    announce(settingsFields());
}

std::optional<std::string> ScanEngine::preferencesUnreadableReason() const {
    return env_.preferences->unreadableReason();
}

bool ScanEngine::resetPreferencesToDefaults() {
    if (!env_.preferences->resetToDefaults()) return false;
    double interval = scanInterval_;
    resetSettingsFields();
    loadSettings();
    if (scanInterval_ != interval) startTimer();
    announce(settingsFields());
    return true;
}

std::optional<std::string> ScanEngine::cleanBlockedReason() const {
    auto reason = env_.preferences->unreadableReason();
    if (!reason) return std::nullopt;
    std::string where = env_.preferences->location();
    return "Cleaning is off: the preferences" + (where.empty() ? "" : " at " + where) +
           " cannot be read (" + *reason + "), so the protected projects are unknown.";
}

void ScanEngine::reportCleanLogFailure(const std::string& reason) {
    Notification n;
    n.title = "Clean log not written";
    n.body = "The processes were ended, but " + cleanLog_->fileURL().string() +
             " could not be written: " + reason + ".";
    postNotification(std::move(n));
}

void ScanEngine::startTimer() {
    if (timer_) timer_->invalidate();
    // The setter stores any value, but a timer with no positive period would rescan without
    // pause; such a value runs on the default period.
    double period =
        std::isfinite(scanInterval_) && scanInterval_ > 0 ? scanInterval_ : defaultScanInterval;
    std::weak_ptr<ScanEngine> weak = weak_from_this();
    timer_ = env_.main->scheduleRepeating(period, [weak] {
        if (auto self = weak.lock()) self->scan();
    });
}

// MARK: settings

void ScanEngine::setScanInterval(double seconds) {
    scanInterval_ = seconds;
    env_.preferences->setDouble(PreferenceKeys::scanInterval, seconds);
    startTimer();
    announce({Field::scanInterval});
}

void ScanEngine::setElapsedThreshold(double seconds) {
    elapsedThreshold_ = seconds;
    env_.preferences->setDouble(PreferenceKeys::elapsedThreshold, seconds);
    announce({Field::elapsedThreshold});
}

void ScanEngine::setIgnoredNames(std::vector<std::string> names) {
    ignoredNames_ = std::move(names);
    env_.preferences->setStringList(PreferenceKeys::ignoredNames, ignoredNames_);
    announce({Field::ignoredNames});
}

void ScanEngine::setProtectedProjects(std::vector<std::string> paths) {
    protectedProjects_ = std::move(paths);
    env_.preferences->setStringList(PreferenceKeys::protectedProjects, protectedProjects_);
    protectionChanged();
    announce({Field::protectedProjects});
}

void ScanEngine::setDisabledKinds(ScanCore::KindSet kinds) {
    disabledKinds_ = std::move(kinds);
    std::vector<std::string> raw;
    // Declaration order keeps the stored list stable; the order carries no meaning.
    for (auto kind : ProcessKinds::allCases())
        if (disabledKinds_.count(kind)) raw.emplace_back(ProcessKinds::rawValue(kind));
    env_.preferences->setStringList(PreferenceKeys::disabledKinds, raw);
    announce({Field::disabledKinds});
}

void ScanEngine::setCustomRules(std::vector<CustomRule> rules) {
    customRules_ = std::move(rules);
    std::vector<std::string> lines;
    lines.reserve(customRules_.size());
    for (const auto& rule : customRules_) lines.push_back(CustomRule::serialize(rule));
    env_.preferences->setStringList(PreferenceKeys::customRules, lines);
    announce({Field::customRules});
}

void ScanEngine::setNotificationsEnabled(bool enabled) {
    bool was = notificationsEnabled_;
    notificationsEnabled_ = enabled;
    env_.preferences->setBool(PreferenceKeys::notificationsEnabled, enabled);
    announce({Field::notificationsEnabled});
    if (enabled && !was) requestNotificationPermission();
}

void ScanEngine::requestNotificationPermission() {
    std::weak_ptr<ScanEngine> weak = weak_from_this();
    env_.notifications->requestAuthorization([weak, main = env_.main](bool granted) {
        if (granted) return;
        // The answer may come on any thread; the engine is only touched on the main thread.
        main->post([weak] {
            if (auto self = weak.lock()) self->setNotificationsEnabled(false);
        });
    });
}

// MARK: scan cycle

void ScanEngine::scan() {
    if (isScanning_) return;
    reloadSettingsIfRepaired();
    isScanning_ = true;
    ++scansStarted_;
    announce({Field::isScanning});

    ScanRun::Settings settings{elapsedThreshold_, ignoredNames_, disabledKinds_, customRules_, {}};
    auto inputs = ScanRun::inputsFor(
        settings, env_.home, ScanCore::PidSet(dismissedPIDs_.begin(), dismissedPIDs_.end()));

    std::weak_ptr<ScanEngine> weak = weak_from_this();
    env_.userInitiatedPool->submit([weak, main = env_.main, backend = env_.scanBackend,
                                    inputs = std::move(inputs), projects = protectedProjects_,
                                    generation = protectionGeneration_] {
        ScanRun::Steps steps{backend.listeningPorts, backend.containerOwners, backend.enumerate,
                             backend.processCwds};
        ScanResult result;
        result.run = ScanRun::run(steps, inputs, projects);
        result.protectionGeneration = generation;
        if (!result.run.failure) result.processTable = backend.processTable();
        main->post([weak, result = std::move(result)]() mutable {
            if (auto self = weak.lock()) self->publish(std::move(result));
        });
    });
}

void ScanEngine::publish(ScanResult result) {
    // Pick up events the CLI logged meanwhile.
    cleanLog_->reloadIfChanged();

    if (result.run.failure) {
        // The previous results stay: they are older than they should be, not wrong, and an
        // empty list would read as a clean machine.
        scanFailure_ = std::move(result.run.failure);
        isScanning_ = false;
        announce({Field::scanFailure, Field::isScanning});
        finishScan(scanFailure_);
        return;
    }
    const bool failureCleared = scanFailure_.has_value();
    scanFailure_.reset();

    // A PID dismissed while this scan ran stays hidden too.
    if (!dismissedPIDs_.empty()) {
        std::erase_if(result.run.items,
                      [this](const ProcessItem& item) { return dismissedPIDs_.count(item.pid); });
    }
    auto earlier = std::move(previousPIDs_);
    std::unordered_set<Pid> now;
    for (const auto& item : result.run.items) now.insert(item.pid);
    previousPIDs_ = std::move(now);

    items_ = std::move(result.run.items);
    listeningPorts_ = std::move(result.run.listeningPorts);
    containerOwners_ = std::move(result.run.containerOwners);
    dockerUnanswered_ = result.run.dockerUnanswered;
    cwds_ = std::move(result.run.cwds);
    protection_.clear();
    const bool protectionCurrent = result.protectionGeneration == protectionGeneration_;
    if (protectionCurrent) {
        for (const auto& item : items_)
            protection_.emplace(item.pid, result.run.protectedPIDs.contains(item.pid));
    }
    processTable_ = std::move(result.processTable);
    recordScanHistory(items_);
    isScanning_ = false;
    Changes changes{Field::items, Field::listeningPorts, Field::containerOwners,
                    Field::cwds,  Field::processTable,   Field::isScanning};
    if (failureCleared) changes.add(Field::scanFailure);
    announce(changes);
    fireNotificationIfNeeded(items_, earlier);
    finishScan(std::nullopt);
    // The projects changed while this scan ran: its rows are checked against the new list.
    if (!protectionCurrent) checkProtection();
}

void ScanEngine::finishScan(const std::optional<std::string>& failure) {
    scansFinished_ = scansStarted_;
    std::vector<ScanWaiter> due;
    std::erase_if(scanWaiters_, [&](ScanWaiter& waiter) {
        if (waiter.scan > scansFinished_) return false;
        due.push_back(std::move(waiter));
        return true;
    });
    const auto failed = failure;  // a waiter may start the next scan, which may change it
    for (auto& waiter : due) waiter.then(failed);
    if (!scanWaiters_.empty()) scan();
}

void ScanEngine::afterFreshScan(
    std::function<void(const std::optional<std::string>& failure)> then) {
    // A scan in flight started before this call: the next one is fresh.
    scanWaiters_.push_back({scansStarted_ + 1, std::move(then)});
    scan();  // dropped while one runs; finishScan starts the next
}

void ScanEngine::afterFirstScan(std::function<void()> then) {
    if (hasScanned()) {
        then();
        return;
    }
    scanWaiters_.push_back(
        {1, [then = std::move(then)](const std::optional<std::string>&) { then(); }});
    scan();
}

void ScanEngine::recordScanHistory(const std::vector<ProcessItem>& items) {
    std::vector<ScanHistory::Observation> observations;
    observations.reserve(items.size());
    for (const auto& item : items)
        observations.push_back({item.pid, item.startTime, item.cpuPercent});
    scanHistory_ = scanHistory_.recording(observations);
}

void ScanEngine::fireNotificationIfNeeded(const std::vector<ProcessItem>& newItems,
                                          const std::optional<std::unordered_set<Pid>>& earlier) {
    if (!notificationsEnabled_ || !earlier) return;
    std::vector<ProcessItem> fresh;
    for (const auto& item : newItems)
        if (!earlier->count(item.pid)) fresh.push_back(item);
    if (fresh.empty()) return;
    auto notification = newStrayNotification(fresh);
    if (auto blocked = cleanBlockedReason()) notification.body += "\n" + *blocked;
    postNotification(std::move(notification));
}

void ScanEngine::postNotification(Notification notification) {
    notification.identifier = env_.uuid();
    env_.notifications->post(notification);
}

Notification ScanEngine::newStrayNotification(const std::vector<ProcessItem>& newItems) {
    Notification n;
    if (newItems.size() == 1) {
        n.title = "New stray process";
        n.body = newItems.front().displayLabel() + ": " + newItems.front().displayPath();
    } else {
        n.title = std::to_string(newItems.size()) + " new stray processes";
        for (std::size_t i = 0; i < newItems.size(); ++i) {
            if (i) n.body += ", ";
            n.body += newItems[i].displayLabel();
        }
    }
    return n;
}

void ScanEngine::rescan() {
    dismissedPIDs_.clear();
    previousPIDs_.reset();
    scan();
}

void ScanEngine::dismiss(Pid pid) {
    dismissedPIDs_.insert(pid);
    auto kept = items_;
    std::erase_if(kept, [pid](const ProcessItem& item) { return item.pid == pid; });
    items_ = std::move(kept);
    announce({Field::items});
}

void ScanEngine::loadOpenFiles(Pid pid) {
    if (openFiles_.count(pid)) return;
    std::weak_ptr<ScanEngine> weak = weak_from_this();
    env_.userInitiatedPool->submit(
        [weak, pid, main = env_.main, load = env_.scanBackend.openFiles, home = env_.home] {
            auto list = load(pid, home, openFilesCap);
            main->post([weak, pid, list = std::move(list)]() mutable {
                auto self = weak.lock();
                if (!self) return;
                self->openFiles_[pid] = std::move(list);
                self->announce({Field::openFiles});
            });
        });
}

bool ScanEngine::isProtected(const ProcessItem& item) const {
    if (protectedProjects_.empty()) return false;
    auto it = protection_.find(item.pid);
    return it == protection_.end() || it->second;
}

void ScanEngine::protectionChanged() {
    ++protectionGeneration_;
    checkProtection();
}

void ScanEngine::checkProtection() {
    protection_.clear();
    if (protectedProjects_.empty() || items_.empty()) return;
    std::vector<Pid> pids;
    pids.reserve(items_.size());
    for (const auto& item : items_) pids.push_back(item.pid);
    std::weak_ptr<ScanEngine> weak = weak_from_this();
    env_.userInitiatedPool->submit([weak, main = env_.main, pids = std::move(pids), cwds = cwds_,
                                    projects = protectedProjects_, home = env_.home,
                                    generation = protectionGeneration_, scans = scansFinished_] {
        const ScanRun::ProtectionCheck check(projects, home);
        std::unordered_map<Pid, bool> found;
        for (Pid pid : pids) found.emplace(pid, check.covers(pid, cwds));
        main->post([weak, generation, scans, found = std::move(found)]() mutable {
            auto self = weak.lock();
            // A newer list has its own check; a scan that finished since may list other
            // processes under these PIDs, and its rows wait for the next scan's answer.
            if (!self || generation != self->protectionGeneration_ || scans != self->scansFinished_)
                return;
            self->protection_ = std::move(found);
            self->announce({Field::protectedProjects});
        });
    });
}

// MARK: cleaning

std::vector<ProcessItem> ScanEngine::sweepableSafeItems() const {
    std::vector<ProcessItem> out;
    for (const auto& item : items_) {
        if (item.bucket() != Bucket::safe || isProtected(item)) continue;
        // A clean still running owns these; a second clean must not end (and log) them again.
        if (killService_->isBeingKilled(item)) continue;
        out.push_back(item);
    }
    return out;
}

void ScanEngine::cleanAllSafe(std::function<void(CleanSummary)> completion) {
    reloadSettingsIfRepaired();
    if (auto blocked = cleanBlockedReason()) {
        completion(CleanSummary{.notRunReason = std::move(*blocked)});
        return;
    }
    if (cleanRunning_) {
        queuedCleans_.push_back({std::move(completion), {}});
        return;
    }
    std::vector<CleanRequest> requests;
    requests.push_back({std::move(completion), {}});
    startCleanRun(std::move(requests));
}

void ScanEngine::startCleanRun(std::vector<CleanRequest> requests) {
    cleanRunning_ = true;
    scanForClean(std::make_shared<std::vector<CleanRequest>>(std::move(requests)));
}

void ScanEngine::scanForClean(const CleanRequests& requests) {
    std::weak_ptr<ScanEngine> weak = weak_from_this();
    // Kills still running (a row's, the tab's) end first: their processes would otherwise be
    // listed by the scan and left out as already being ended, and the answer would say less
    // than what is about to happen.
    killService_->whenIdle([weak, requests] {
        auto self = weak.lock();
        if (!self) return;
        self->afterFreshScan([weak, requests](const std::optional<std::string>& failure) {
            if (auto self = weak.lock()) self->cleanFreshlyScanned(requests, failure);
        });
    });
}

void ScanEngine::cleanFreshlyScanned(const CleanRequests& requests,
                                     const std::optional<std::string>& failure) {
    if (!failure && !killService_->isIdle()) {
        // A kill started while the scan ran (a row's, the tab's): let it end, look again.
        scanForClean(requests);
        return;
    }
    std::optional<std::string> notRun;
    if (failure) {
        // The previous list is older than asked for: nothing is cleaned from it.
        notRun = "Nothing was cleaned: the processes could not be listed (" + *failure + ").";
    } else {
        notRun = cleanBlockedReason();
    }
    auto targets = notRun ? std::vector<ProcessItem>{} : sweepableSafeItems();
    if (targets.empty()) {
        CleanTally none;
        completeCleanRequests(*requests, none, notRun);
        cleanRunFinished(none);
        return;
    }
    std::weak_ptr<ScanEngine> weak = weak_from_this();
    killService_->kill(
        targets, containerOwners_,
        [weak, requests, targets, listed = cwdsOf(targets)](const KillResultMap& outcomes) {
            const CleanTally tally = CleanTally::of(targets, outcomes);
            auto self = weak.lock();
            if (!self) {
                completeCleanRequests(*requests, tally, std::nullopt);
                return;
            }
            self->recordCleaned(targets, outcomes, listed);
            self->dropEnded(targets, outcomes);
            self->scan();
            // The answer comes once the events are in the file (or its write has
            // failed and said so), so whoever reads the log after the answer finds
            // them there.
            self->cleanLog_->whenWritten([weak, requests, tally] {
                completeCleanRequests(*requests, tally, std::nullopt);
                if (auto self = weak.lock()) self->cleanRunFinished(tally);
            });
        });
    announce({Field::killsInFlight});
}

void ScanEngine::completeCleanRequests(std::vector<CleanRequest>& requests, const CleanTally& tally,
                                       const std::optional<std::string>& notRunReason) {
    for (auto& request : requests) {
        request.carried.merge(tally);
        CleanSummary summary = request.carried.summary();
        summary.notRunReason = notRunReason.value_or("");
        request.completion(summary);
    }
}

void ScanEngine::cleanRunFinished(const CleanTally& tally) {
    cleanRunning_ = false;
    if (queuedCleans_.empty()) return;
    auto next = std::move(queuedCleans_);
    queuedCleans_.clear();
    for (auto& request : next) request.carried.merge(tally);
    startCleanRun(std::move(next));
}

void ScanEngine::recordCleaned(const std::vector<ProcessItem>& items,
                               const KillResultMap& outcomes) {
    recordCleaned(items, outcomes, cwds_);
}

void ScanEngine::recordCleaned(const std::vector<ProcessItem>& items, const KillResultMap& outcomes,
                               const CwdMap& listed) {
    // One batch: one announcement, one write of the file, however many were ended.
    std::vector<CleanEvent> events;
    const Timestamp now = env_.clock();
    for (const auto& item : items) {
        auto it = outcomes.find(item.pid);
        if (it != outcomes.end() && it->second.outcome == KillCore::KillOutcome::confirmed)
            events.push_back(::vorlent::makeCleanEvent(item, listed, now));
    }
    cleanLog_->record(events);
}

// Kills outlast scans: a rescan (a timer tick, ScanNow, another clean's) can publish while the
// grace period runs, and by then the ended processes and their folders are gone from it. The
// events name the folders of the scan that listed the items.
CwdMap ScanEngine::cwdsOf(const std::vector<ProcessItem>& items) const {
    CwdMap out;
    for (const auto& item : items)
        if (auto it = cwds_.find(item.pid); it != cwds_.end()) out.insert(*it);
    return out;
}

CleanEvent ScanEngine::makeCleanEvent(const ProcessItem& item) const {
    // The working directories of the scan that listed the item (the rescan comes later).
    return ::vorlent::makeCleanEvent(item, cwds_, env_.clock());
}

namespace {

// A kill's reason as the user reads it: inert, short, without a closing full stop (the text
// around it sets its own).
std::string inertReason(const std::string& reason) {
    constexpr std::size_t reasonCap = 160;  // characters
    std::string why = Text::terminalSafe(reason);
    while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
    if (Text::characterCount(why) > reasonCap)
        why = Text::prefixCharacters(why, reasonCap) + "\u2026";
    return why;
}

// "Not ended: PID 8 now runs vim; PID 9 holds a terminal that is in use." A few reasons,
// then how many more; empty when the clean has none to give.
std::string notEndedLine(const ScanEngine::CleanSummary& summary) {
    constexpr std::size_t shown = 3;
    std::string line;
    std::size_t listed = 0;
    for (const auto& reason : summary.notEndedReasons) {
        if (listed == shown) break;
        auto why = inertReason(reason);
        if (why.empty()) continue;
        line += (listed == 0 ? "Not ended: " : "; ") + why;
        ++listed;
    }
    if (listed == 0) return {};
    if (auto more = summary.notEndedReasons.size() - listed; more > 0)
        line += "; and " + std::to_string(more) + " more";
    return line + ".";
}

}  // namespace

Notification ScanEngine::cleanResultNotification(const CleanSummary& summary) {
    if (summary.requested == 0 && !summary.notRunReason.empty())
        return cleanBlockedNotification(summary.notRunReason);
    Notification n;
    if (summary.requested == 0) {
        n.title = "Nothing to clean";
        n.body = "No unprotected safe-to-clean processes.";
    } else {
        n.title = "Cleaned " + std::to_string(summary.cleaned) + " of " +
                  std::to_string(summary.requested);
        n.body = "~" + Formatting::byteCountString(summary.reclaimedKB * 1024) + " reclaimed";
        if (auto left = summary.requested - summary.cleaned; left > 0)
            n.body += "; " + std::to_string(left) + (left == 1 ? " process" : " processes") +
                      " did not end";
        if (auto why = notEndedLine(summary); !why.empty()) n.body += "\n" + why;
        if (!summary.notRunReason.empty()) n.body += "\n" + summary.notRunReason;
    }
    return n;
}

Notification ScanEngine::cleanBlockedNotification(const std::string& reason) {
    Notification n;
    n.title = "Nothing cleaned";
    n.body = reason;
    return n;
}

std::string ScanEngine::unreadablePreferencesMessage(const std::string& path,
                                                     const std::string& reason) {
    constexpr std::size_t reasonCap = 240;  // characters
    std::string why = Text::terminalSafe(reason);
    if (Text::characterCount(why) > reasonCap)
        why = Text::prefixCharacters(why, reasonCap) + "\u2026";
    const std::string where = path.empty() ? std::string() : " at " + Text::terminalSafe(path);
    return "Vorlent cannot read its preferences" + where + " (" + why +
           "). Changes made here are not saved, and cleaning is off until the file is fixed or "
           "reset.";
}

std::string ScanEngine::cleanActionDialog(const CleanSummary& summary) {
    if (summary.requested == 0)
        return summary.notRunReason.empty() ? "No unprotected safe-to-clean processes."
                                            : summary.notRunReason;
    std::string dialog = "Cleaned " + std::to_string(summary.cleaned) + " of " +
                         std::to_string(summary.requested) + ".";
    if (auto why = notEndedLine(summary); !why.empty()) dialog += "\n" + why;
    if (!summary.notRunReason.empty()) dialog += " " + summary.notRunReason;
    return dialog;
}

std::string ScanEngine::killRefusedMessage(const ProcessItem& item, const std::string& reason) {
    std::string message = Text::terminalSafe(item.displayLabel()) + " (PID " +
                          std::to_string(item.pid) + ") was not ended";
    if (auto why = inertReason(reason); !why.empty()) message += ": " + why;
    return message + ".";
}

void ScanEngine::fireCleanResultNotification(const CleanSummary& summary) {
    auto notification = cleanResultNotification(summary);
    notification.identifier = env_.uuid();
    auto service = env_.notifications;
    auto main = env_.main;
    service->authorizationStatus([service, main, notification](AuthorizationStatus status) {
        main->post([service, notification, status] {
            if (status != AuthorizationStatus::notDetermined) {
                service->post(notification);
                return;
            }
            service->requestAuthorization([service, notification](bool granted) {
                if (granted) service->post(notification);
            });
        });
    });
}

void ScanEngine::killItem(const ProcessItem& item,
                          std::function<void(const std::string& message)> onRefused) {
    std::weak_ptr<ScanEngine> weak = weak_from_this();
    // The kill already running for this very process tells its own outcome.
    if (killService_->isBeingKilled(item)) onRefused = nullptr;
    auto done = [weak, item, listed = cwdsOf({item}),
                 onRefused = std::move(onRefused)](KillCore::KillResult result) {
        auto self = weak.lock();
        if (!self) return;
        const KillResultMap outcomes{{item.pid, result}};
        self->recordCleaned({item}, outcomes, listed);
        self->dropEnded({item}, outcomes);
        self->scan();
        if (onRefused && !KillCore::isEnded(result.outcome))
            onRefused(killRefusedMessage(item, result.reason));
    };
    killService_->kill(item, containerOwners_, std::move(done));
    announce({Field::killsInFlight});
}

void ScanEngine::cleanItems(const std::vector<ProcessItem>& items,
                            std::function<void(const std::string& message)> onRefused) {
    reloadSettingsIfRepaired();
    if (auto blocked = cleanBlockedReason()) {
        postNotification(cleanBlockedNotification(*blocked));
        return;
    }
    std::weak_ptr<ScanEngine> weak = weak_from_this();
    auto done = [weak, items, listed = cwdsOf(items),
                 onRefused = std::move(onRefused)](KillResultMap outcomes) {
        auto self = weak.lock();
        if (!self) return;
        self->recordCleaned(items, outcomes, listed);
        self->dropEnded(items, outcomes);
        self->scan();
        // Only what this clean tried: an item another kill is ending is that kill's to tell.
        std::vector<ProcessItem> tried;
        for (const auto& item : items)
            if (outcomes.count(item.pid)) tried.push_back(item);
        const CleanSummary summary = CleanTally::of(tried, outcomes).summary();
        if (onRefused && summary.cleaned < summary.requested) onRefused(cleanActionDialog(summary));
    };
    killService_->kill(items, containerOwners_, std::move(done));
    announce({Field::killsInFlight});
}

void ScanEngine::dropEnded(const std::vector<ProcessItem>& items, const KillResultMap& outcomes) {
    // The kills' outcomes are in (the service no longer counts them as in flight).
    Changes changes{Field::killsInFlight};
    std::unordered_set<ProcessInstance> confirmed;
    for (const auto& item : items) {
        auto it = outcomes.find(item.pid);
        if (it != outcomes.end() && it->second.outcome == KillCore::KillOutcome::confirmed)
            confirmed.insert(item.instance());
    }
    auto kept = items_;
    auto ended = [&](const ProcessItem& listed) { return confirmed.count(listed.instance()) > 0; };
    if (!confirmed.empty() && std::erase_if(kept, ended) != 0) {
        items_ = std::move(kept);
        changes.add(Field::items);
    }
    announce(changes);
}

// MARK: other programs

bool ScanEngine::openURL(std::string_view url) {
    auto command = URLScheme::parse(url);
    if (!command) return false;
    if (*command == URLScheme::Command::scan) {
        rescan();
        return true;
    }
    reloadSettingsIfRepaired();
    if (auto blocked = cleanBlockedReason()) {
        postNotification(cleanBlockedNotification(*blocked));
        return true;
    }
    std::weak_ptr<ScanEngine> weak = weak_from_this();
    cleanAllSafe([weak](CleanSummary summary) {
        if (auto self = weak.lock()) self->fireCleanResultNotification(summary);
    });
    return true;
}

std::string ScanEngine::scanNowAction() {
    rescan();
    return scanActionDialog;
}

void ScanEngine::cleanSafeStraysAction(std::function<void(std::string)> completion) {
    reloadSettingsIfRepaired();
    if (auto blocked = cleanBlockedReason()) {
        completion(*blocked);
        return;
    }
    cleanAllSafe([completion = std::move(completion)](CleanSummary summary) {
        completion(cleanActionDialog(summary));
    });
}

}  // namespace vorlent
