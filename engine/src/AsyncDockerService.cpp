/*
 * Runs the Docker backend's calls on a worker pool and hands each result back on the main thread,
 * so a slow Docker doesn't block the caller. Every job captures the shared backend and scheduler
 * rather than the service itself, so it can finish after the service is gone. Commands that change
 * a container end with a fresh listing, which is what their completion receives.
 */
#include "vorlent/engine/AsyncDockerService.h"

namespace vorlent {

AsyncDockerService::AsyncDockerService(std::shared_ptr<WorkPool> pool,
                                       std::shared_ptr<MainScheduler> main, DockerBackend backend)
    : pool_(std::move(pool)),
      main_(std::move(main)),
      backend_(std::make_shared<const DockerBackend>(std::move(backend))) {}

// Unlike the other calls, this one runs the backend's lookup directly on the calling thread.
std::optional<std::string> AsyncDockerService::cliPath() const {
    return backend_->cliPath();
}

void AsyncDockerService::list(ListCompletion onComplete) const {
    pool_->submit([backend = backend_, main = main_, onComplete = std::move(onComplete)]() mutable {
        auto list = backend->listContainers();
        main->post([list = std::move(list), onComplete = std::move(onComplete)]() mutable {
            onComplete(std::move(list));
        });
    });
}

void AsyncDockerService::stats(std::function<void(ContainerStatsMap)> onComplete) const {
    pool_->submit([backend = backend_, main = main_, onComplete = std::move(onComplete)]() mutable {
        ContainerStatsMap stats;
        // Without a CLI the completion still runs, with an empty map.
        if (backend->cliPath()) stats = backend->containerStats();
        main->post([stats = std::move(stats), onComplete = std::move(onComplete)]() mutable {
            onComplete(std::move(stats));
        });
    });
}

void AsyncDockerService::stop(const std::string& id, ListCompletion onComplete) const {
    performThenRefresh({{"stop", id}}, std::move(onComplete));
}

void AsyncDockerService::restart(const std::string& id, ListCompletion onComplete) const {
    performThenRefresh({{"restart", id}}, std::move(onComplete));
}

void AsyncDockerService::remove(const std::string& id, ListCompletion onComplete) const {
    // "rm" runs whatever "stop" answered: a container that is already stopped still goes.
    performThenRefresh({{"stop", id}, {"rm", id}}, std::move(onComplete));
}

// The commands run one after another inside a single job, so the listing is taken after the last
// of them.
void AsyncDockerService::performThenRefresh(std::vector<std::vector<std::string>> commands,
                                            ListCompletion onComplete) const {
    pool_->submit([backend = backend_, main = main_, commands = std::move(commands),
                   onComplete = std::move(onComplete)]() mutable {
        for (const auto& args : commands) {
            // The command's result is dropped: a failure neither stops the next command nor
            // reaches the completion, which sees only the containers then listed.
            if (backend->cliPath()) backend->run(args);
        }
        auto list = backend->listContainers();
        main->post([list = std::move(list), onComplete = std::move(onComplete)]() mutable {
            onComplete(std::move(list));
        });
    });
}

}  // namespace vorlent
