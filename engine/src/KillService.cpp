#include "vorlent/engine/KillService.h"

#include <unordered_set>

namespace vorlent {

struct KillService::State {
    std::shared_ptr<WorkPool> pool;
    std::shared_ptr<MainScheduler> main;
    KillFunction kill;
    std::unordered_set<Instance, InstanceHash> inFlight;  // main thread only
};

std::size_t KillService::InstanceHash::operator()(const Instance& i) const noexcept {
    auto h = std::hash<Pid>{}(i.pid);
    if (i.startTime) h ^= std::hash<ProcStartTime>{}(*i.startTime) * 31u;
    return h;
}

KillService::KillService(std::shared_ptr<WorkPool> pool, std::shared_ptr<MainScheduler> main,
                         KillFunction kill)
    : state_(std::make_shared<State>()) {
    state_->pool = std::move(pool);
    state_->main = std::move(main);
    state_->kill = std::move(kill);
}

bool KillService::isBeingKilled(const ProcessItem& item) const {
    return state_->inFlight.count(Instance{item.pid, item.startTime}) > 0;
}

void KillService::kill(const ProcessItem& item, const ContainerOwners& containerOwners,
                       std::function<void(KillCore::KillOutcome)> onComplete) const {
    Instance instance{item.pid, item.startTime};
    if (!state_->inFlight.insert(instance).second) {
        // Someone else is killing this very process and will report (and log) it.
        state_->main->post(
            [onComplete = std::move(onComplete)] { onComplete(KillCore::KillOutcome::notKilled); });
        return;
    }
    std::weak_ptr<State> weak = state_;
    state_->pool->submit([weak, main = state_->main, kill = state_->kill, item, containerOwners,
                          instance, onComplete = std::move(onComplete)]() mutable {
        auto outcome = kill(item, containerOwners);
        main->post([weak, instance, outcome, onComplete = std::move(onComplete)] {
            if (auto state = weak.lock()) state->inFlight.erase(instance);
            onComplete(outcome);
        });
    });
}

void KillService::kill(const std::vector<ProcessItem>& items,
                       const ContainerOwners& containerOwners,
                       std::function<void(KillOutcomeMap)> onComplete) const {
    if (items.empty()) {
        onComplete({});
        return;
    }
    // The join: outcomes and the count of outstanding jobs, touched on the main thread only.
    struct Join {
        KillOutcomeMap outcomes;
        std::size_t outstanding = 0;
        std::function<void(KillOutcomeMap)> onComplete;
    };
    auto join = std::make_shared<Join>();
    join->onComplete = std::move(onComplete);
    std::vector<const ProcessItem*> started;
    std::unordered_set<Instance, InstanceHash> listed;
    for (const auto& item : items) {
        // An instance already being killed (or listed twice) gets no second job; it is left
        // out of this clean's map.
        if (isBeingKilled(item) || !listed.insert(Instance{item.pid, item.startTime}).second)
            continue;
        started.push_back(&item);
    }
    if (started.empty()) {
        state_->main->post([join] { join->onComplete({}); });
        return;
    }
    join->outstanding = started.size();
    for (const auto* item : started) {
        Pid pid = item->pid;
        kill(*item, containerOwners, [join, pid](KillCore::KillOutcome outcome) {
            join->outcomes[pid] = outcome;
            if (--join->outstanding == 0) join->onComplete(std::move(join->outcomes));
        });
    }
}

}  // namespace vorlent
