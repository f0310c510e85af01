/*
 * Ends processes on a worker pool and reports back on the main thread, remembering which process
 * instances are still being ended. Both kill overloads leave out instances already in flight; run
 * marks the rest, calls the kill function on the pool and posts the results to the main scheduler.
 * There the marks are cleared, the completion runs, and callers parked in whenIdle are released
 * once nothing is in flight. The bookkeeping has no lock, so it must stay on the main thread.
 */
#include "vorlent/engine/KillService.h"

#include <string>
#include <unordered_set>

namespace vorlent {

namespace {

std::string alreadyBeingEnded(Pid pid) {
    return "PID " + std::to_string(pid) + " is already being ended";
}

std::string noAnswer(Pid pid) {
    return "PID " + std::to_string(pid) + " got no answer from the kill";
}

}  // namespace

struct KillService::State {
    std::shared_ptr<WorkPool> pool;
    std::shared_ptr<MainScheduler> main;
    KillFunction kill;
    std::unordered_set<ProcessInstance> inFlight;    // main thread only
    std::vector<std::function<void()>> idleWaiters;  // main thread only
};

KillService::KillService(std::shared_ptr<WorkPool> pool, std::shared_ptr<MainScheduler> main,
                         KillFunction kill)
    : state_(std::make_shared<State>()) {
    state_->pool = std::move(pool);
    state_->main = std::move(main);
    state_->kill = std::move(kill);
}

bool KillService::isBeingKilled(const ProcessItem& item) const {
    return state_->inFlight.count(item.instance()) > 0;
}

bool KillService::isIdle() const {
    return state_->inFlight.empty();
}

// Runs the callback synchronously when nothing is in flight; otherwise parks it until a finished
// batch leaves inFlight empty.
void KillService::whenIdle(std::function<void()> then) const {
    if (state_->inFlight.empty()) {
        then();
        return;
    }
    state_->idleWaiters.push_back(std::move(then));
}

void KillService::kill(const ProcessItem& item, const ContainerOwners& containerOwners,
                       std::function<void(Kill::KillResult)> onComplete) const {
    Pid pid = item.pid;
    if (isBeingKilled(item)) {
        // Someone else is killing this very process and will report (and log) it.
        state_->main->post([pid, onComplete = std::move(onComplete)] {
            onComplete({Kill::KillOutcome::notKilled, alreadyBeingEnded(pid)});
        });
        return;
    }
    // A single kill is a batch of one, so marking, posting and the no-answer case live in run
    // alone.
    run({item}, containerOwners, [pid, onComplete = std::move(onComplete)](KillResultMap map) {
        auto it = map.find(pid);
        onComplete(it != map.end() ? it->second
                                   : Kill::KillResult{Kill::KillOutcome::notKilled, noAnswer(pid)});
    });
}

void KillService::kill(const std::vector<ProcessItem>& items,
                       const ContainerOwners& containerOwners,
                       std::function<void(KillResultMap)> onComplete) const {
    // An empty list completes before this call returns, while a list whose items are all skipped
    // completes through a posted task.
    if (items.empty()) {
        onComplete({});
        return;
    }
    // An instance already being killed (or listed twice) is ended once; it is left out of
    // this clean's map.
    std::vector<ProcessItem> started;
    std::unordered_set<ProcessInstance> listed;
    for (const auto& item : items) {
        // insert reports false for a repeat: given A, A, B with B in flight, started holds A once.
        if (isBeingKilled(item) || !listed.insert(item.instance()).second) continue;
        started.push_back(item);
    }
    if (started.empty()) {
        state_->main->post([onComplete = std::move(onComplete)] { onComplete({}); });
        return;
    }
    run(std::move(started), containerOwners, std::move(onComplete));
}

void KillService::run(std::vector<ProcessItem> items, const ContainerOwners& containerOwners,
                      std::function<void(KillResultMap)> onComplete) const {
    std::vector<ProcessInstance> instances;
    for (const auto& item : items) {
        instances.push_back(item.instance());
        // Marked before the work is submitted, so a second kill made on the main thread sees the
        // instance even if no worker has picked it up yet.
        state_->inFlight.insert(instances.back());
    }
    std::weak_ptr<State> weak = state_;
    state_->pool->submit([weak, main = state_->main, kill = state_->kill, items = std::move(items),
                          containerOwners, instances = std::move(instances),
                          onComplete = std::move(onComplete)]() mutable {
        auto results = kill(items, containerOwners);
        KillResultMap map;
        // Answers pair with items by position: three items and two answers leave the third as
        // notKilled with the noAnswer text.
        for (std::size_t i = 0; i < items.size(); ++i) {
            // A kill function that answered for fewer items leaves the rest not ended.
            map[items[i].pid] = i < results.size() ? std::move(results[i])
                                                   : Kill::KillResult{Kill::KillOutcome::notKilled,
                                                                      noAnswer(items[i].pid)};
        }
        main->post([weak, instances = std::move(instances), map = std::move(map),
                    onComplete = std::move(onComplete)]() mutable {
            // The service may be gone by now. Then there are no marks to clear, but the caller
            // still gets its results.
            auto state = weak.lock();
            if (state)
                for (const auto& instance : instances) state->inFlight.erase(instance);
            // Runs after the marks are erased, so the completion sees these instances as no longer
            // being killed and may try them again.
            onComplete(std::move(map));
            // The completion may have started more kills; the waiters wait for those too.
            if (state && state->inFlight.empty() && !state->idleWaiters.empty()) {
                // Taken out of the state first, because a waiter may call whenIdle again and add
                // to the list during the loop.
                auto waiters = std::move(state->idleWaiters);
                state->idleWaiters.clear();
                for (auto& then : waiters) then();
            }
        });
    });
}

}  // namespace vorlent
