#pragma once
// The popover: header (title, refresh, settings, quit), tab picker, filter field and the
// selected tab, 320 px wide, in a frameless popup anchored at the tray icon.

#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "vorlent/engine/Observable.h"
#include "vorlent/engine/ProcessesModel.h"

class QLabel;
class QLineEdit;
class QTimer;
class QShortcut;
class QVBoxLayout;
class QToolButton;

namespace vorlent::app {

struct AppContext;
class IconButton;
class ProcessesTab;
class SegmentedControl;

// The content (MenuBarView): one instance for the life of the app, so its view state survives
// closing and reopening.
class PopoverContent : public QWidget {
    Q_OBJECT
  public:
    PopoverContent(AppContext& context, QWidget* parent = nullptr);

    ProcessesModel& model() { return *model_; }
    ProcessesTab* processesTab() const { return processes_; }
    void selectTab(Tab tab);
    // The popover opened (scan) or closed (forget the filter).
    void appeared();
    void disappeared();
    // Before the popover opens: rows left stale while it was closed are brought up to date.
    void prepareToShow();
    void focusFilter();
    // Ctrl+Backspace outside a word to delete: ends the one cleanable process of the list as
    // shown (filter and folded groups included); does nothing unless there is exactly one.
    void killSoleCleanable();
    // Says in the popover that something the user asked for could not be done.
    void showNotice(const QString& message);
    // Redraws from the engine (done whenever the engine changed).
    void refreshNow();

  Q_SIGNALS:
    void sizeChanged();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::optional<ProcessItem> soleCleanable() const;
    void updateSoleKill();
    void updateHeader();
    void updateSearchField();
    void showPage(Tab tab);

    AppContext& context_;
    std::unique_ptr<ProcessesModel> model_;
    Subscription engineSubscription_;

    IconButton* refresh_ = nullptr;
    SegmentedControl* tabs_ = nullptr;
    QWidget* search_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QToolButton* clearFilter_ = nullptr;
    QVBoxLayout* stack_ = nullptr;
    ProcessesTab* processes_ = nullptr;
    QWidget* containersHost_ = nullptr;
    QPointer<QWidget> containers_;
    QWidget* cleaned_ = nullptr;
    QShortcut* soleKill_ = nullptr;
    QLabel* notice_ = nullptr;
    QLabel* scanFailure_ = nullptr;  // shown while the latest scan could not list processes
    QTimer* noticeTimer_ = nullptr;
};

// The frameless popup around the content. Closes on a click outside (Qt::Popup) or by toggle.
class PopoverWindow : public QWidget {
    Q_OBJECT
  public:
    explicit PopoverWindow(AppContext& context);
    PopoverContent* content() const { return content_; }

    // Opens anchored to `anchor` (global coordinates), or closes when already shown.
    void toggle(const QRect& anchor);
    void showAt(const QRect& anchor);
    // A click on the tray icon that closed the popup (Qt closes popups on outside presses)
    // arrives right after: treat it as the closing click, not a new open.
    bool closedMomentsAgo() const;

  Q_SIGNALS:
    void opened();
    void closed();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void place();
    void writeProbe();
    PopoverContent* content_;
    QRect anchor_;
    QElapsedTimer sinceClose_;
};

}  // namespace vorlent::app
