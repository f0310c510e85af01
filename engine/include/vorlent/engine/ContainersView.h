#pragma once
// The Containers tab's state and decisions. Create one per visit of the tab (create());
// answers that arrive after it was dropped are ignored. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorlent/Container.h"
#include "vorlent/engine/AsyncDockerService.h"
#include "vorlent/engine/Observable.h"

namespace vorlent {

struct ComposeGroup {
    std::string project;
    std::vector<Container> containers;  // never empty, in listed order
    bool operator==(const ComposeGroup&) const = default;
};

namespace ContainersView {
// By project name in code-point order (Zeta before alpha).
std::vector<ComposeGroup> composeGroups(const std::vector<Container>& containers);
std::vector<Container> ungrouped(const std::vector<Container>& containers);
std::string groupHeader(const ComposeGroup& group);  // "web (2)"
std::string statsLine(const ContainerStats& stats);  // "0.15% · 12.5MiB"

enum class Body { notInstalled, list, loading, empty };
Body body(bool clientPresent, bool hasContainers, bool loading);
// The empty-state text of a body ("" for list).
std::string bodyText(Body body);

std::string restartTooltip(const Container& c);  // "Restart web-1"
std::string stopTooltip(const Container& c);     // "Stop web-1"
std::string removeTooltip(const Container& c);   // "Stop and remove web-1"
}  // namespace ContainersView

class ContainersModel : public std::enable_shared_from_this<ContainersModel> {
  public:
    static std::shared_ptr<ContainersModel> create(const AsyncDockerService& docker);

    const std::vector<Container>& containers() const { return containers_; }
    const ContainerStatsMap& stats() const { return stats_; }
    bool loading() const { return loading_; }
    // Checks for the client on every call.
    ContainersView::Body body() const;
    std::vector<ComposeGroup> composeGroups() const;
    std::vector<Container> ungrouped() const;

    // When the tab is shown and whenever the refresh token changes: list and stats at once.
    void load();
    void reload();
    void reloadStats();
    void restart(const std::string& id);
    void stop(const std::string& id);
    void remove(const std::string& id);

    // Called after the state changed (redraw).
    [[nodiscard]] Subscription observe(std::function<void()> changed) const {
        return changed_.subscribe(std::move(changed));
    }

  private:
    explicit ContainersModel(const AsyncDockerService& docker) : docker_(&docker) {}
    void actionFinished(std::vector<Container> list);

    const AsyncDockerService* docker_;
    std::vector<Container> containers_;
    ContainerStatsMap stats_;
    bool loading_ = false;
    Signal<> changed_;
};

}  // namespace vorlent
