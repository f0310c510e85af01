#pragma once
// The Containers tab's Docker requests: each runs as its own default-priority background job
// and answers once, on the main thread. Requests are not serialised; the last answer to
// arrive wins. Without a trusted client every answer is empty and nothing is run.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorlent/Container.h"
#include "vorlent/engine/Backend.h"
#include "vorlent/engine/Seams.h"

namespace vorlent {

class AsyncDockerService {
  public:
    using ListCompletion = std::function<void(std::vector<Container>)>;

    AsyncDockerService(std::shared_ptr<WorkPool> pool, std::shared_ptr<MainScheduler> main,
                       DockerBackend backend = DockerBackend::real());

    // Cheap and synchronous (checks the file system on every call): is a trusted client there?
    std::optional<std::string> cliPath() const;

    void list(ListCompletion onComplete) const;
    void stats(std::function<void(ContainerStatsMap)> onComplete) const;
    // Each runs its command(s), then completes with the refreshed container list.
    void stop(const std::string& id, ListCompletion onComplete) const;
    void restart(const std::string& id, ListCompletion onComplete) const;
    void remove(const std::string& id, ListCompletion onComplete) const;  // "stop", then "rm"

  private:
    void performThenRefresh(std::vector<std::vector<std::string>> commands,
                            ListCompletion onComplete) const;

    std::shared_ptr<WorkPool> pool_;
    std::shared_ptr<MainScheduler> main_;
    std::shared_ptr<const DockerBackend> backend_;
};

}  // namespace vorlent
