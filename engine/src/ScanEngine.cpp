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
    cleanLog_ = std::make_unique<CleanLogStore>(env_.cleanLogFile, env_.cleanLogCap, env_.main);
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
    announce({Field::isScanning});

    ScanRun::Settings settings{elapsedThreshold_, ignoredNames_, disabledKinds_, customRules_, {}};
    auto inputs = ScanRun::inputsFor(
        settings, env_.home, ScanCore::PidSet(dismissedPIDs_.begin(), dismissedPIDs_.end()));

    std::weak_ptr<ScanEngine> weak = weak_from_this();
    env_.userInitiatedPool->submit(
        [weak, main = env_.main, backend = env_.scanBackend, inputs = std::move(inputs)] {
            ScanRun::Steps steps{backend.listeningPorts, backend.containerOwners, backend.enumerate,
                                 backend.processCwds};
            ScanResult result;
            // Protection is asked of the engine when needed, against the projects of that moment.
            result.run = ScanRun::run(steps, inputs, {});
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
    processTable_ = std::move(result.processTable);
    recordScanHistory(items_);
    isScanning_ = false;
    Changes changes{Field::items, Field::listeningPorts, Field::containerOwners,
                    Field::cwds,  Field::processTable,   Field::isScanning};
    if (failureCleared) changes.add(Field::scanFailure);
    announce(changes);
    fireNotificationIfNeeded(items_, earlier);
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
    return ScanRun::isProtected(item.pid, cwds_, protectedProjects_, env_.home);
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
    if (cleanBlockedReason()) {
        completion(CleanSummary{});
        return;
    }
    auto targets = sweepableSafeItems();
    if (targets.empty()) {
        completion(CleanSummary{});
        return;
    }
    std::weak_ptr<ScanEngine> weak = weak_from_this();
    killService_->kill(targets, containerOwners_,
                       [weak, targets, listed = cwdsOf(targets),
                        completion = std::move(completion)](KillOutcomeMap outcomes) {
                           auto self = weak.lock();
                           if (self) {
                               self->recordCleaned(targets, outcomes, listed);
                               self->dropEnded(targets, outcomes);
                           }
                           CleanSummary summary;
                           summary.requested = static_cast<std::int64_t>(targets.size());
                           for (const auto& item : targets) {
                               // Gone counts, whoever ended it; only this engine's own kills are
                               // logged.
                               auto it = outcomes.find(item.pid);
                               if (it == outcomes.end() || !KillCore::isEnded(it->second)) continue;
                               ++summary.cleaned;
                               summary.reclaimedKB += item.rssKB;
                           }
                           if (self) self->scan();
                           completion(summary);
                       });
    announce({Field::killsInFlight});
}

void ScanEngine::recordCleaned(const std::vector<ProcessItem>& items,
                               const KillOutcomeMap& outcomes) {
    recordCleaned(items, outcomes, cwds_);
}

void ScanEngine::recordCleaned(const std::vector<ProcessItem>& items,
                               const KillOutcomeMap& outcomes, const CwdMap& listed) {
    for (const auto& item : items) {
        auto it = outcomes.find(item.pid);
        if (it != outcomes.end() && it->second == KillCore::KillOutcome::confirmed)
            cleanLog_->record(::vorlent::makeCleanEvent(item, listed, env_.clock()));
    }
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

Notification ScanEngine::cleanResultNotification(const CleanSummary& summary) {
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
    if (summary.requested == 0) return "No unprotected safe-to-clean processes.";
    return "Cleaned " + std::to_string(summary.cleaned) + " of " +
           std::to_string(summary.requested) + ".";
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

void ScanEngine::killItem(const ProcessItem& item) {
    std::weak_ptr<ScanEngine> weak = weak_from_this();
    auto done = [weak, item, listed = cwdsOf({item})](KillCore::KillOutcome outcome) {
        auto self = weak.lock();
        if (!self) return;
        self->recordCleaned({item}, {{item.pid, outcome}}, listed);
        self->dropEnded({item}, {{item.pid, outcome}});
        self->scan();
    };
    killService_->kill(item, containerOwners_, std::move(done));
    announce({Field::killsInFlight});
}

void ScanEngine::cleanItems(const std::vector<ProcessItem>& items) {
    reloadSettingsIfRepaired();
    if (auto blocked = cleanBlockedReason()) {
        postNotification(cleanBlockedNotification(*blocked));
        return;
    }
    std::weak_ptr<ScanEngine> weak = weak_from_this();
    auto done = [weak, items, listed = cwdsOf(items)](KillOutcomeMap outcomes) {
        auto self = weak.lock();
        if (!self) return;
        self->recordCleaned(items, outcomes, listed);
        self->dropEnded(items, outcomes);
        self->scan();
    };
    killService_->kill(items, containerOwners_, std::move(done));
    announce({Field::killsInFlight});
}

void ScanEngine::dropEnded(const std::vector<ProcessItem>& items, const KillOutcomeMap& outcomes) {
    // The kills' outcomes are in (the service no longer counts them as in flight).
    Changes changes{Field::killsInFlight};
    auto kept = items_;
    auto ended = [&](const ProcessItem& listed) {
        return std::any_of(items.begin(), items.end(), [&](const ProcessItem& item) {
            auto it = outcomes.find(item.pid);
            return item.pid == listed.pid && item.startTime == listed.startTime &&
                   it != outcomes.end() && it->second == KillCore::KillOutcome::confirmed;
        });
    };
    if (std::erase_if(kept, ended) != 0) {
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
