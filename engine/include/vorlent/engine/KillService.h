#pragma once
// Runs kills off the main thread and reports on the main thread: one background job per
// request, so a list is ended by one kill with one shared wait however long it is. Call on
// the main thread only.
//
// Overlapping cleans: the service remembers the process instances (PID and start time) it is
// killing right now. A kill requested for an instance that is already being killed does not
// start a second job: the list form leaves it out of its result map, the one-item form
// reports notKilled. So two overlapping cleans never both confirm (and log) one process.

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vorlent/Container.h"
#include "vorlent/Kill.h"
#include "vorlent/ProcessItem.h"
#include "vorlent/engine/Backend.h"
#include "vorlent/engine/Seams.h"

namespace vorlent {

// PID -> outcome, and why the process was not ended when it was not.
using KillResultMap = std::unordered_map<Pid, Kill::KillResult>;

class KillService {
  public:
    KillService(std::shared_ptr<WorkPool> pool, std::shared_ptr<MainScheduler> main,
                KillFunction kill = realKill());

    // One item: the result arrives on the main thread.
    void kill(const ProcessItem& item, const ContainerOwners& containerOwners,
              std::function<void(Kill::KillResult)> onComplete) const;
    // A list: one job ends them all at once; onComplete gets PID -> result on the main thread
    // once every one has an outcome. An empty list completes at once, on the calling thread,
    // with an empty map.
    void kill(const std::vector<ProcessItem>& items, const ContainerOwners& containerOwners,
              std::function<void(KillResultMap)> onComplete) const;

    // True while a kill of this very process instance is running.
    bool isBeingKilled(const ProcessItem& item) const;
    bool isIdle() const;  // no kill is running
    // Runs `then` on the main thread once no kill is running: at once when none is, else
    // after the completion of the last one.
    void whenIdle(std::function<void()> then) const;

  private:
    // One job for these (distinct, not yet in flight) items.
    void run(std::vector<ProcessItem> items, const ContainerOwners& containerOwners,
             std::function<void(KillResultMap)> onComplete) const;

    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vorlent
