#include "vorlent/engine/Cleaning.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "vorlent/engine/EngineTexts.h"
#include "vorlent/engine/ScanEngine.h"

namespace vorlent {

using Field = ScanEngine::Field;
using Changes = ScanEngine::Changes;

// What one or more cleans did, per process instance: each counts once, as ended when any of
// them ended it.
struct Cleaning::Tally {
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
    static Tally of(const std::vector<ProcessItem>& targets, const KillResultMap& results) {
        Tally tally;
        for (const auto& item : targets) {
            auto it = results.find(item.pid);
            if (it == results.end())
                tally.add(item, false, {});
            else
                tally.add(item, Kill::isEnded(it->second.outcome), it->second.reason);
        }
        return tally;
    }
    void merge(const Tally& other) {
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

struct Cleaning::Request {
    std::function<void(CleanSummary)> completion;
    Tally carried;  // what the clean that ran when this one was asked for did
};

Cleaning::Cleaning(ScanEngine& engine) : engine_(engine) {}

Cleaning::~Cleaning() = default;

std::vector<ProcessItem> Cleaning::sweepableSafeItems() const {
    std::vector<ProcessItem> out;
    for (const auto& item : engine_.scanCycle_.items()) {
        if (item.bucket() != Bucket::safe || engine_.scanCycle_.isProtected(item)) continue;
        // A clean still running owns these; a second clean must not end (and log) them again.
        if (engine_.killService_->isBeingKilled(item)) continue;
        out.push_back(item);
    }
    return out;
}

void Cleaning::cleanAllSafe(std::function<void(CleanSummary)> completion) {
    engine_.settings_.reloadIfRepaired();
    if (auto blocked = engine_.settings_.cleanBlockedReason()) {
        completion(CleanSummary{.notRunReason = std::move(*blocked)});
        return;
    }
    if (running_) {
        queued_.push_back({std::move(completion), {}});
        return;
    }
    std::vector<Request> requests;
    requests.push_back({std::move(completion), {}});
    startRun(std::move(requests));
}

void Cleaning::startRun(std::vector<Request> requests) {
    running_ = true;
    scanForClean(std::make_shared<std::vector<Request>>(std::move(requests)));
}

void Cleaning::scanForClean(const Requests& requests) {
    std::weak_ptr<ScanEngine> weak = engine_.weak_from_this();
    // Kills still running (a row's, the tab's) end first: their processes would otherwise be
    // listed by the scan and left out as already being ended, and the answer would say less
    // than what is about to happen.
    engine_.killService_->whenIdle([weak, requests] {
        auto self = weak.lock();
        if (!self) return;
        self->scanCycle_.afterFreshScan(
            [weak, requests](const std::optional<std::string>& failure) {
                if (auto self = weak.lock()) self->cleaning_.cleanFreshlyScanned(requests, failure);
            });
    });
}

void Cleaning::cleanFreshlyScanned(const Requests& requests,
                                   const std::optional<std::string>& failure) {
    if (!failure && !engine_.killService_->isIdle()) {
        // A kill started while the scan ran (a row's, the tab's): let it end, look again.
        scanForClean(requests);
        return;
    }
    std::optional<std::string> notRun;
    if (failure) {
        // The previous list is older than asked for: nothing is cleaned from it.
        notRun = "Nothing was cleaned: the processes could not be listed (" + *failure + ").";
    } else {
        notRun = engine_.settings_.cleanBlockedReason();
    }
    auto targets = notRun ? std::vector<ProcessItem>{} : sweepableSafeItems();
    if (targets.empty()) {
        Tally none;
        completeRequests(*requests, none, notRun);
        runFinished(none);
        return;
    }
    std::weak_ptr<ScanEngine> weak = engine_.weak_from_this();
    engine_.killService_->kill(
        targets, engine_.scanCycle_.containerOwners(),
        [weak, requests, targets, listed = cwdsOf(targets)](const KillResultMap& outcomes) {
            const Tally tally = Tally::of(targets, outcomes);
            auto self = weak.lock();
            if (!self) {
                completeRequests(*requests, tally, std::nullopt);
                return;
            }
            self->cleaning_.recordCleaned(targets, outcomes, listed);
            self->cleaning_.dropEnded(targets, outcomes);
            self->scanCycle_.scan();
            // The answer comes once the events are in the file (or its write has
            // failed and said so), so whoever reads the log after the answer finds
            // them there.
            self->cleanLog_->whenWritten([weak, requests, tally] {
                completeRequests(*requests, tally, std::nullopt);
                if (auto self = weak.lock()) self->cleaning_.runFinished(tally);
            });
        });
    engine_.announce({Field::killsInFlight});
}

void Cleaning::completeRequests(std::vector<Request>& requests, const Tally& tally,
                                const std::optional<std::string>& notRunReason) {
    for (auto& request : requests) {
        request.carried.merge(tally);
        CleanSummary summary = request.carried.summary();
        summary.notRunReason = notRunReason.value_or("");
        request.completion(summary);
    }
}

void Cleaning::runFinished(const Tally& tally) {
    running_ = false;
    if (queued_.empty()) return;
    auto next = std::move(queued_);
    queued_.clear();
    for (auto& request : next) request.carried.merge(tally);
    startRun(std::move(next));
}

void Cleaning::recordCleaned(const std::vector<ProcessItem>& items, const KillResultMap& outcomes) {
    recordCleaned(items, outcomes, engine_.scanCycle_.cwds());
}

void Cleaning::recordCleaned(const std::vector<ProcessItem>& items, const KillResultMap& outcomes,
                             const CwdMap& listed) {
    // One batch: one announcement, one write of the file, however many were ended.
    std::vector<CleanEvent> events;
    const Timestamp now = engine_.env_.clock();
    for (const auto& item : items) {
        auto it = outcomes.find(item.pid);
        if (it != outcomes.end() && it->second.outcome == Kill::KillOutcome::confirmed)
            events.push_back(::vorlent::makeCleanEvent(item, listed, now));
    }
    engine_.cleanLog_->record(events);
}

// Kills outlast scans: a rescan (a timer tick, ScanNow, another clean's) can publish while the
// grace period runs, and by then the ended processes and their folders are gone from it. The
// events name the folders of the scan that listed the items.
CwdMap Cleaning::cwdsOf(const std::vector<ProcessItem>& items) const {
    CwdMap out;
    for (const auto& item : items)
        if (auto it = engine_.scanCycle_.cwds().find(item.pid);
            it != engine_.scanCycle_.cwds().end())
            out.insert(*it);
    return out;
}

CleanEvent Cleaning::makeCleanEvent(const ProcessItem& item) const {
    // The working directories of the scan that listed the item (the rescan comes later).
    return ::vorlent::makeCleanEvent(item, engine_.scanCycle_.cwds(), engine_.env_.clock());
}

void Cleaning::fireCleanResultNotification(const CleanSummary& summary) {
    auto notification = EngineTexts::cleanResultNotification(summary);
    notification.identifier = engine_.env_.uuid();
    auto service = engine_.env_.notifications;
    auto main = engine_.env_.main;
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

void Cleaning::killItem(const ProcessItem& item,
                        std::function<void(const std::string& message)> onRefused) {
    std::weak_ptr<ScanEngine> weak = engine_.weak_from_this();
    // The kill already running for this very process tells its own outcome.
    if (engine_.killService_->isBeingKilled(item)) onRefused = nullptr;
    auto done = [weak, item, listed = cwdsOf({item}),
                 onRefused = std::move(onRefused)](Kill::KillResult result) {
        auto self = weak.lock();
        if (!self) return;
        const KillResultMap outcomes{{item.pid, result}};
        self->cleaning_.recordCleaned({item}, outcomes, listed);
        self->cleaning_.dropEnded({item}, outcomes);
        self->scanCycle_.scan();
        if (onRefused && !Kill::isEnded(result.outcome))
            onRefused(EngineTexts::killRefusedMessage(item, result.reason));
    };
    engine_.killService_->kill(item, engine_.scanCycle_.containerOwners(), std::move(done));
    engine_.announce({Field::killsInFlight});
}

void Cleaning::cleanItems(const std::vector<ProcessItem>& items,
                          std::function<void(const CleanSummary& summary)> onLeftRunning) {
    if (engine_.cleanIsBlocked()) return;
    std::weak_ptr<ScanEngine> weak = engine_.weak_from_this();
    auto done = [weak, items, listed = cwdsOf(items),
                 onLeftRunning = std::move(onLeftRunning)](KillResultMap outcomes) {
        auto self = weak.lock();
        if (!self) return;
        self->cleaning_.recordCleaned(items, outcomes, listed);
        self->cleaning_.dropEnded(items, outcomes);
        self->scanCycle_.scan();
        // Only what this clean tried: an item another kill is ending is that kill's to tell.
        std::vector<ProcessItem> tried;
        for (const auto& item : items)
            if (outcomes.count(item.pid)) tried.push_back(item);
        const CleanSummary summary = Tally::of(tried, outcomes).summary();
        if (onLeftRunning && summary.cleaned < summary.requested) onLeftRunning(summary);
    };
    engine_.killService_->kill(items, engine_.scanCycle_.containerOwners(), std::move(done));
    engine_.announce({Field::killsInFlight});
}

void Cleaning::dropEnded(const std::vector<ProcessItem>& items, const KillResultMap& outcomes) {
    // The kills' outcomes are in (the service no longer counts them as in flight).
    Changes changes{Field::killsInFlight};
    std::unordered_set<ProcessInstance> confirmed;
    for (const auto& item : items) {
        auto it = outcomes.find(item.pid);
        if (it != outcomes.end() && it->second.outcome == Kill::KillOutcome::confirmed)
            confirmed.insert(item.instance());
    }
    auto kept = engine_.scanCycle_.items_;
    auto ended = [&](const ProcessItem& listed) { return confirmed.count(listed.instance()) > 0; };
    if (!confirmed.empty() && std::erase_if(kept, ended) != 0) {
        engine_.scanCycle_.items_ = std::move(kept);
        changes.add(Field::items);
    }
    engine_.announce(changes);
}

}  // namespace vorlent
