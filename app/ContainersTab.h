#pragma once
// The popover's Containers tab: running Docker containers grouped by Compose project, with
// restart, stop and stop-and-remove per container. Created afresh on every visit, it loads
// its list and statistics when shown and on refresh; the decisions live in ContainersModel.

#include <QPointer>
#include <QWidget>
#include <memory>

#include "vorlent/engine/ContainersView.h"
#include "vorlent/engine/Observable.h"

class QScrollArea;
class QStackedLayout;

namespace vorlent::app {

class ContainersTab : public QWidget {
  public:
    static constexpr int height = 360;

    ContainersTab(const AsyncDockerService& docker, QWidget* parent);

    // The popover's refresh button: reload the list and the statistics.
    void refresh();
    const ContainersModel& model() const { return *model_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void render();
    QWidget* buildList();
    QWidget* buildGroupHeader(const ComposeGroup& group, QWidget* parent);
    QWidget* buildRow(const Container& container, QWidget* parent);

    std::shared_ptr<ContainersModel> model_;
    Subscription subscription_;
    QStackedLayout* stack_ = nullptr;
    QWidget* emptyPage_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    bool loadedOnce_ = false;
};

}  // namespace vorlent::app
