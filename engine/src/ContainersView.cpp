/*
 * Sorts containers into groups, picks the state and texts of their view, and keeps the model
 * behind it. The model asks the Docker service for the list and the stats; each reply replaces the
 * stored copy whole and then notifies. Groups and state are worked out anew from that copy on each
 * call.
 */
#include "vorlent/engine/ContainersView.h"

#include <map>

namespace vorlent {

namespace ContainersView {

// Takes only containers that have a project; ungrouped returns the rest, so between them each
// container appears once. Groups come sorted by project, their members in input order: projects
// web, api, web give api with one and web with two.
std::vector<ComposeGroup> composeGroups(const std::vector<Container>& containers) {
    std::map<std::string, std::vector<Container>>
        byProject;  // std::string's < is code-point order for UTF-8
    for (const auto& c : containers)
        if (c.composeProject) byProject[*c.composeProject].push_back(c);
    std::vector<ComposeGroup> groups;
    for (auto& [project, list] : byProject) groups.push_back({project, std::move(list)});
    return groups;
}

std::vector<Container> ungrouped(const std::vector<Container>& containers) {
    std::vector<Container> out;
    for (const auto& c : containers)
        if (!c.composeProject) out.push_back(c);
    return out;
}

std::string groupHeader(const ComposeGroup& group) {
    return group.project + " (" + std::to_string(group.containers.size()) + ")";
}

std::string statsLine(const ContainerStats& stats) {
    return stats.cpu + " · " + stats.memory;
}

// The order decides: a missing client hides even a known list, and a list wins over loading, so a
// reload keeps the rows on screen instead of swapping them for the loading text.
Body body(bool clientPresent, bool hasContainers, bool loading) {
    if (!clientPresent) return Body::notInstalled;
    if (hasContainers) return Body::list;
    if (loading) return Body::loading;
    return Body::empty;
}

std::string bodyText(Body body) {
    switch (body) {
        case Body::notInstalled:
            return "Docker isn’t installed.";
        case Body::loading:
            return "Loading…";
        case Body::empty:
            return "No running containers.";
        case Body::list:
            // The list shows rows, so it has no text of its own and falls through to the empty
            // string.
            break;
    }
    return {};
}

std::string restartTooltip(const Container& c) {
    return "Restart " + c.name;
}
std::string stopTooltip(const Container& c) {
    return "Stop " + c.name;
}
std::string removeTooltip(const Container& c) {
    return "Stop and remove " + c.name;
}

}  // namespace ContainersView

// The callbacks rely on weak_from_this, which can be locked only while a shared_ptr owns the
// model.
std::shared_ptr<ContainersModel> ContainersModel::create(const AsyncDockerService& docker) {
    return std::shared_ptr<ContainersModel>(new ContainersModel(docker));
}

ContainersView::Body ContainersModel::body() const {
    return ContainersView::body(docker_->cliPath().has_value(), !containers_.empty(), loading_);
}

std::vector<ComposeGroup> ContainersModel::composeGroups() const {
    return ContainersView::composeGroups(containers_);
}

std::vector<Container> ContainersModel::ungrouped() const {
    return ContainersView::ungrouped(containers_);
}

void ContainersModel::load() {
    reload();
    reloadStats();
}

void ContainersModel::reload() {
    // Set and announced before the request goes out, so an empty view shows that it is loading
    // while the old list stays in place.
    loading_ = true;
    changed_.notify();
    std::weak_ptr<ContainersModel> weak = weak_from_this();
    docker_->list([weak](std::vector<Container> list) {
        auto self = weak.lock();
        // A reply that arrives after the model is gone is dropped.
        if (!self) return;
        self->containers_ = std::move(list);
        self->loading_ = false;
        self->changed_.notify();
    });
}

void ContainersModel::reloadStats() {
    std::weak_ptr<ContainersModel> weak = weak_from_this();
    docker_->stats([weak](ContainerStatsMap stats) {
        auto self = weak.lock();
        if (!self) return;
        self->stats_ = std::move(stats);
        self->changed_.notify();
    });
}

// The action's reply already carries the new list, so only the stats are fetched again.
void ContainersModel::actionFinished(std::vector<Container> list) {
    containers_ = std::move(list);
    changed_.notify();
    reloadStats();
}

// The one name is both the model's method and the service method it calls, so the two must be
// spelled alike.
#define VORLENT_CONTAINER_ACTION(name)                                          \
    void ContainersModel::name(const std::string& id) {                         \
        std::weak_ptr<ContainersModel> weak = weak_from_this();                 \
        docker_->name(id, [weak](std::vector<Container> list) {                 \
            if (auto self = weak.lock()) self->actionFinished(std::move(list)); \
        });                                                                     \
    }
VORLENT_CONTAINER_ACTION(restart)
VORLENT_CONTAINER_ACTION(stop)
VORLENT_CONTAINER_ACTION(remove)
#undef VORLENT_CONTAINER_ACTION

}  // namespace vorlent
