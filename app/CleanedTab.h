#pragma once
// The popover's Cleaned tab: the last seven days at a glance and the newest cleaned
// processes. Drawn from the clean-log store and redrawn whenever its events change; the
// relative times and the window are those of the moment it is drawn.

#include <QWidget>
#include <functional>

#include "vorlent/CleanEvent.h"
#include "vorlent/engine/Observable.h"

class QScrollArea;
class QStackedLayout;

namespace vorlent {
class CleanLogStore;
}

namespace vorlent::app {

class CleanedTab : public QWidget {
  public:
    static constexpr int height = 360;
    using Clock = std::function<Timestamp()>;

    // The store outlives the tab (it is the engine's). `clock` defaults to the system clock.
    CleanedTab(const CleanLogStore& store, QWidget* parent, Clock clock = {});

    // Redraws from the store now (the store's change announcements schedule this).
    void render();
    // How many times the tab has drawn its content.
    int renderCount() const { return renders_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QWidget* buildContent();
    // Once per turn of the event loop however many changes came in it, and only while shown
    // (showing draws).
    void scheduleRender();

    const CleanLogStore& store_;
    Clock clock_;
    Subscription subscription_;
    QStackedLayout* stack_ = nullptr;
    QWidget* emptyPage_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    bool renderQueued_ = false;
    int renders_ = 0;
};

}  // namespace vorlent::app
