#pragma once
// The status item: owns the tray icon and the popover, keeps the icon current with the engine,
// pulses it when the number of strays grows, and handles clicks and the tray menu.

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vorlent/ProcessItem.h"

#include "TrayIcon.h"
#include "TrayState.h"
#include "vorlent/engine/Observable.h"

class QAction;
class QMenu;
class QTimer;
class QVariantAnimation;

namespace vorlent::app {

struct AppContext;
class PopoverWindow;
class ColorSchemeWatcher;
class StatusNotifierItem;

class TrayController : public QObject {
    Q_OBJECT
  public:
    TrayController(AppContext& context, PopoverWindow& popover);
    ~TrayController() override;

    // Shows the icon (or, without a tray host, tells the user once and waits for one).
    void start();
    // Opens the popover at the icon (for --show and the automation interface).
    void showPopover();

    // Recomputes the icon from the engine; frozen while the popover is shown.
    void updateIcon();

    // Observed state, for tests.
    const TrayIconState& shownState() const { return shown_; }
    int pulseCount() const { return pulses_; }
    bool isPulsing() const;
    // The Qt tray icon, used only where no StatusNotifierItem watcher is on the bus (XEmbed
    // trays); null until it is needed.
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    StatusNotifierItem* statusNotifierItem() const { return sni_; }
    QMenu* menu() const { return menu_.get(); }
    // Tests replace the reduced-motion probe.
    void setReducedMotionProbe(std::function<bool()> probe) { reducedMotion_ = std::move(probe); }
    // How long an item that was shown waits for its panel to come back before Qt's icon
    // stands in; tests shorten it.
    void setPanelRestartGrace(int ms) { panelRestartGraceMs_ = ms; }

  private:
    void onActivated(QSystemTrayIcon::ActivationReason reason);
    void applyIcon(qreal opacity);
    void pulse();
    void waitForTray();
    void useStatusNotifierItem(bool registered);
    void startFallback();
    std::unique_ptr<QSystemTrayIcon> makeFallbackIcon();
    QRect anchorRect(bool usePointer, std::optional<QPoint> hostClick = std::nullopt) const;
    static QString idleToolTip();
    void buildMenu();
    void updateMenu();
    void cleanSafeStrays();
    void openFromMenu();

    AppContext& context_;
    PopoverWindow& popover_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    StatusNotifierItem* sni_ = nullptr;
    // Where the host last said the item was clicked: the icon's place for an opening that
    // has no click of its own (--show, the menu's Open Vorlent).
    std::optional<QPoint> lastHostClick_;
    bool started_ = false;
    std::unique_ptr<QMenu> menu_;
    QAction* cleanAction_ = nullptr;
    std::vector<ProcessItem> menuTargets_;  // what "Clean Safe Strays" counted
    QVariantAnimation* fade_ = nullptr;
    QTimer* trayWatch_ = nullptr;
    ColorSchemeWatcher* colorScheme_ = nullptr;
    bool toldNoTray_ = false;
    bool shownByHost_ = false;  // the item was shown at least once
    int panelRestartGraceMs_ = 8000;
    TrayIconTracker tracker_;
    TrayIconState shown_;
    TrayIconStyle style_;
    int pulses_ = 0;
    std::function<bool()> reducedMotion_;
    Subscription engineSubscription_;
};

}  // namespace vorlent::app
