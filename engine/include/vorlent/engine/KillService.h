#pragma once
// Runs kills off the main thread, one background job per process, and reports on the main
// thread. Call on the main thread only.
//
// Overlapping cleans: the service remembers the process instances (PID and start time) it is
// killing right now. A kill requested for an instance that is already being killed does not
// start a second job: the list form leaves it out of its outcome map, the one-item form
// reports notKilled. So two overlapping cleans never both confirm (and log) one process.

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vorlent/Container.h"
#include "vorlent/KillCore.h"
#include "vorlent/ProcessItem.h"
#include "vorlent/engine/Backend.h"
#include "vorlent/engine/Seams.h"

namespace vorlent {

using KillOutcomeMap = std::unordered_map<Pid, KillCore::KillOutcome>;

class KillService {
  public:
    KillService(std::shared_ptr<WorkPool> pool, std::shared_ptr<MainScheduler> main,
                KillFunction kill = realKill());

    // One item: the outcome arrives on the main thread.
    void kill(const ProcessItem& item, const ContainerOwners& containerOwners,
              std::function<void(KillCore::KillOutcome)> onComplete) const;
    // A list: all run at once; onComplete gets PID -> outcome on the main thread after every
    // job reported. An empty list completes at once, on the calling thread, with an empty map.
    void kill(const std::vector<ProcessItem>& items, const ContainerOwners& containerOwners,
              std::function<void(KillOutcomeMap)> onComplete) const;

    // True while a kill of this very process instance is running.
    bool isBeingKilled(const ProcessItem& item) const;

  private:
    struct Instance {
        Pid pid = 0;
        std::optional<ProcStartTime> startTime;
        bool operator==(const Instance&) const = default;
    };
    struct InstanceHash {
        std::size_t operator()(const Instance& i) const noexcept;
    };
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vorlent
