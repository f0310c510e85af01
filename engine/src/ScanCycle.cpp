/*
 * Runs the process scans and holds their latest results. scan gathers its inputs on the main
 * thread, works on the pool with copies, and posts a Result to publish, which replaces the lists,
 * announces the change and lets finishScan serve the waiters. One scan runs at a time, and the
 * started and finished counts tell waiters which scan answers them. A generation number ties
 * protection answers to the project list they were worked out from. Posted tasks hold the engine
 * weakly, so a late one does nothing once it is gone.
 */
#include "vorlent/engine/ScanCycle.h"

#include <cmath>
#include <utility>

#include "vorlent/ScanRun.h"
#include "vorlent/engine/EngineTexts.h"
#include "vorlent/engine/ScanEngine.h"

namespace vorlent {

using Field = ScanEngine::Field;
using Changes = ScanEngine::Changes;

struct ScanCycle::Result {
    ScanRun::Result run;
    ProcessTable processTable;
    std::uint64_t protectionGeneration = 0;  // of the projects run checked the rows against
};

ScanCycle::ScanCycle(ScanEngine& engine) : engine_(engine) {}

ScanCycle::~ScanCycle() {
    if (timer_) timer_->invalidate();
}

// Replaces the running timer, so it has to be called again for a changed interval to take effect.
void ScanCycle::startTimer() {
    if (timer_) timer_->invalidate();
    // The setter stores any value, but a timer with no positive period would rescan without
    // pause; such a value runs on the default period.
    const double interval = engine_.settings_.scanInterval();
    // Zero, -5, NaN and infinity all end up on the default; 0.5 is used as it stands.
    double period =
        std::isfinite(interval) && interval > 0 ? interval : EngineSettings::defaultScanInterval;
    std::weak_ptr<ScanEngine> weak = engine_.weak_from_this();
    timer_ = engine_.env_.main->scheduleRepeating(period, [weak] {
        if (auto self = weak.lock()) self->scanCycle().scan();
    });
}

// A call made while a scan runs is dropped, not queued. Whoever needs a later scan registers a
// waiter through afterFreshScan.
void ScanCycle::scan() {
    if (isScanning_) return;
    // Comes before the inputs are gathered, so that a repaired preferences file counts for this
    // very scan.
    engine_.settings_.reloadIfRepaired();
    isScanning_ = true;
    ++scansStarted_;
    engine_.announce({Field::isScanning});

    const auto& env = engine_.env_;
    auto inputs =
        ScanRun::inputsFor(engine_.settings_.scanSettings(), env.home,
                           ScanRules::PidSet(dismissedPIDs_.begin(), dismissedPIDs_.end()));
    std::weak_ptr<ScanEngine> weak = engine_.weak_from_this();
    // The worker gets copies and never reads the engine. The projects and their generation are
    // captured together, so publish can tell whether the list has changed since.
    env.userInitiatedPool->submit(
        [weak, main = env.main, backend = env.scanBackend, inputs = std::move(inputs),
         projects = engine_.settings_.protectedProjects(), generation = protectionGeneration_] {
            Result result;
            result.run = ScanRun::run(backend.steps, inputs, projects);
            result.protectionGeneration = generation;
            // Skipped on failure, because publish then keeps the earlier table.
            if (!result.run.failure) result.processTable = backend.processTable();
            main->post([weak, result = std::move(result)]() mutable {
                if (auto self = weak.lock()) self->scanCycle().publish(std::move(result));
            });
        });
}

void ScanCycle::publish(Result result) {
    // Pick up events the CLI logged meanwhile.
    engine_.cleanLog_->reloadIfChanged();

    if (result.run.failure) {
        // The previous results stay: they are older than they should be, not wrong, and an
        // empty list would read as a clean machine.
        scanFailure_ = std::move(result.run.failure);
        isScanning_ = false;
        engine_.announce({Field::scanFailure, Field::isScanning});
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
    // Empty before the first successful scan and after rescan, which is how the notification step
    // knows there is nothing to compare with.
    auto earlier = std::move(previousPIDs_);
    std::unordered_set<Pid> now;
    for (const auto& item : result.run.items) now.insert(item.pid);
    previousPIDs_ = std::move(now);

    items_ = std::move(result.run.items);
    listeningPorts_ = std::move(result.run.listeningPorts);
    containerOwners_ = std::move(result.run.containerOwners);
    dockerUnanswered_ = result.run.dockerUnanswered;
    cwds_ = std::move(result.run.cwds);
    // PIDs may mean other processes now, so old answers must not survive. Until new ones arrive,
    // isProtected counts these rows as protected.
    protection_.clear();
    const bool protectionCurrent = result.protectionGeneration == protectionGeneration_;
    if (protectionCurrent) {
        for (const auto& item : items_)
            protection_.emplace(item.pid, result.run.protectedPIDs.contains(item.pid));
    }
    processTable_ = std::move(result.processTable);
    recordScanHistory(items_);
    // Lowered before anyone is told, because scan would drop a call made by a listener or waiter
    // while the flag is still set.
    isScanning_ = false;
    Changes changes{Field::items, Field::listeningPorts, Field::containerOwners,
                    Field::cwds,  Field::processTable,   Field::isScanning};
    if (failureCleared) changes.add(Field::scanFailure);
    engine_.announce(changes);
    fireNotificationIfNeeded(items_, earlier);
    // Must come before checkProtection: that check captures scansFinished_, and its answer would
    // be thrown away if the count rose afterwards.
    finishScan(std::nullopt);
    // The projects changed while this scan ran: its rows are checked against the new list.
    if (!protectionCurrent) checkProtection();
}

void ScanCycle::finishScan(const std::optional<std::string>& failure) {
    scansFinished_ = scansStarted_;
    std::vector<ScanWaiter> due;
    // Due waiters are moved out before any is called, because a waiter may register another one
    // and change the vector.
    std::erase_if(scanWaiters_, [&](ScanWaiter& waiter) {
        if (waiter.scan > scansFinished_) return false;
        due.push_back(std::move(waiter));
        return true;
    });
    const auto failed = failure;  // a waiter may start the next scan, which may change it
    for (auto& waiter : due) waiter.then(failed);
    // Starts the scan the remaining waiters need. If a waiter has just started one, this call is
    // dropped.
    if (!scanWaiters_.empty()) scan();
}

void ScanCycle::afterFreshScan(
    std::function<void(const std::optional<std::string>& failure)> then) {
    // A scan in flight started before this call: the next one is fresh.
    scanWaiters_.push_back({scansStarted_ + 1, std::move(then)});
    scan();  // dropped while one runs; finishScan starts the next
}

// Runs at once if a scan has been done. Otherwise the first scan to finish will do, even one
// already running, and a failure still calls back.
void ScanCycle::afterFirstScan(std::function<void()> then) {
    if (hasScanned()) {
        then();
        return;
    }
    scanWaiters_.push_back(
        {1, [then = std::move(then)](const std::optional<std::string>&) { then(); }});
    scan();
}

void ScanCycle::recordScanHistory(const std::vector<ProcessItem>& items) {
    std::vector<ScanHistory::Observation> observations;
    observations.reserve(items.size());
    for (const auto& item : items)
        observations.push_back({item.pid, item.startTime, item.cpuPercent});
    scanHistory_ = scanHistory_.recording(observations);
}

// Tells only of PIDs the previous successful scan did not list: after 10 and 11, a scan with 11
// and 12 reports 12. Without an earlier list it stays silent, so the first scan does not report
// everything as new.
void ScanCycle::fireNotificationIfNeeded(const std::vector<ProcessItem>& newItems,
                                         const std::optional<std::unordered_set<Pid>>& earlier) {
    if (!engine_.settings_.notificationsEnabled() || !earlier) return;
    std::vector<ProcessItem> fresh;
    for (const auto& item : newItems)
        if (!earlier->count(item.pid)) fresh.push_back(item);
    if (fresh.empty()) return;
    auto notification = EngineTexts::newStrayNotification(fresh);
    if (auto blocked = engine_.settings_.cleanBlockedReason()) notification.body += "\n" + *blocked;
    engine_.postNotification(std::move(notification));
}

void ScanCycle::rescan() {
    dismissedPIDs_.clear();
    // Forgetting the earlier PIDs keeps the restored rows from being reported as new strays.
    previousPIDs_.reset();
    scan();
}

// Hides the row at once and, through dismissedPIDs_, from later scans until rescan clears the set.
// The process itself is not touched.
void ScanCycle::dismiss(Pid pid) {
    dismissedPIDs_.insert(pid);
    auto kept = items_;
    std::erase_if(kept, [pid](const ProcessItem& item) { return item.pid == pid; });
    items_ = std::move(kept);
    engine_.announce({Field::items});
}

void ScanCycle::loadOpenFiles(Pid pid) {
    // A stored answer is kept, so a PID is not read again. A second call before the first answer
    // arrives does load once more.
    if (openFiles_.count(pid)) return;
    const auto& env = engine_.env_;
    std::weak_ptr<ScanEngine> weak = engine_.weak_from_this();
    env.userInitiatedPool->submit(
        [weak, pid, main = env.main, load = env.scanBackend.openFiles, home = env.home] {
            auto list = load(pid, home, openFilesCap);
            main->post([weak, pid, list = std::move(list)]() mutable {
                auto self = weak.lock();
                if (!self) return;
                self->scanCycle_.openFiles_[pid] = std::move(list);
                self->announce({Field::openFiles});
            });
        });
}

// Without projects nothing is protected. With some, a row that has no answer yet counts as
// protected, so that it is not cleaned before its folder was checked.
bool ScanCycle::isProtected(const ProcessItem& item) const {
    if (engine_.settings_.protectedProjects().empty()) return false;
    auto it = protection_.find(item.pid);
    return it == protection_.end() || it->second;
}

// The number goes up before the new check starts, so answers for the old list no longer match and
// are dropped.
void ScanCycle::protectionChanged() {
    ++protectionGeneration_;
    checkProtection();
}

void ScanCycle::checkProtection() {
    // Cleared before the early return and before the work is handed over, so that no answer for
    // the old list is read in the meantime.
    protection_.clear();
    const auto& projects = engine_.settings_.protectedProjects();
    if (projects.empty() || items_.empty()) return;
    std::vector<Pid> pids;
    pids.reserve(items_.size());
    for (const auto& item : items_) pids.push_back(item.pid);
    const auto& env = engine_.env_;
    std::weak_ptr<ScanEngine> weak = engine_.weak_from_this();
    env.userInitiatedPool->submit([weak, main = env.main, pids = std::move(pids), cwds = cwds_,
                                   projects, home = env.home, generation = protectionGeneration_,
                                   scans = scansFinished_] {
        const ScanRun::ProtectionCheck check(projects, home);
        std::unordered_map<Pid, bool> found;
        for (Pid pid : pids) found.emplace(pid, check.covers(pid, cwds));
        main->post([weak, generation, scans, found = std::move(found)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            // A newer list has its own check; a scan that finished since may list other
            // processes under these PIDs, and its rows wait for the next scan's answer.
            auto& cycle = self->scanCycle_;
            if (generation != cycle.protectionGeneration_ || scans != cycle.scansFinished_) return;
            cycle.protection_ = std::move(found);
            self->announce({Field::protectedProjects});
        });
    });
}

}  // namespace vorlent
