#include "TrayController.h"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMenu>
#include <QPalette>
#include <QTimer>
#include <QVariantAnimation>
#include <algorithm>
#include <cstdio>

#include <QScreen>

#include "AppContext.h"
#include "ColorScheme.h"
#include "Popover.h"
#include "PopoverPlacement.h"
#include "QtSeams.h"
#include "ReducedMotion.h"
#include "StatusNotifierItem.h"
#include "Theme.h"
#include "vorlent/engine/EngineTexts.h"
#include "vorlent/engine/ScanEngine.h"

namespace vorlent::app {

TrayController::TrayController(AppContext& context, PopoverWindow& popover)
    : context_(context), popover_(popover), reducedMotion_(desktopPrefersReducedMotion) {
    style_.desktop = desktopFamily(qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
    style_.light =
        panelWantsLightIcon(style_.desktop, QApplication::palette().color(QPalette::Window));
    // The desktop's colour scheme arrives later (each source has a deadline); it redraws.
    colorScheme_ = new ColorSchemeWatcher(this);
    connect(colorScheme_, &ColorSchemeWatcher::changed, this, [this](ColorScheme scheme) {
        // The panel's ink is judged by the palette the platform gave, before the app's own
        // windows take the scheme's.
        const bool light = panelWantsLightIcon(style_.desktop, scheme,
                                               QApplication::palette().color(QPalette::Window));
        Theme::instance().apply(scheme);
        if (light == style_.light) return;
        style_.light = light;
        if (!isPulsing()) applyIcon(1.0);
    });
    colorScheme_->start();

    buildMenu();
    // Our own StatusNotifierItem where a watcher takes one: it hears where the host was
    // clicked. Qt's tray icon picks its protocol once, when the first one is made, and keeps
    // it for the life of the process; it is made only where no watcher is on the bus, or
    // where the watcher has no host (Qt then picks XEmbed too), so it never shows a second
    // item beside ours.
    const QDBusConnection bus = QDBusConnection::sessionBus();
    sni_ = new StatusNotifierItem(menu_.get(), bus, this);
    connect(sni_, &StatusNotifierItem::activated, this, [this](std::optional<QPoint> click) {
        if (click) lastHostClick_ = click;
        popover_.toggle(anchorRect(!click, click));
    });
    connect(sni_, &StatusNotifierItem::secondaryActivated, this,
            [this](std::optional<QPoint> click) {
                if (click) lastHostClick_ = click;
            });
    connect(sni_, &StatusNotifierItem::contextMenuRequested, this,
            [this](std::optional<QPoint> click) {
                if (click) lastHostClick_ = click;
                menu_->popup(click.value_or(QCursor::pos()));
            });
    connect(sni_, &StatusNotifierItem::registeredChanged, this,
            &TrayController::useStatusNotifierItem);
    // No tooltip on the item: XFCE's panel starts its tooltip as the pointer arrives and
    // shows it over the popover the click opened, even when the tooltip is cleared on
    // opening. Hosts show the item's title instead.
    const bool published = sni_->publish();
    if (!published || !StatusNotifierItem::watcherPresent(bus)) tray_ = makeFallbackIcon();

    // The pulse: fade to 25 % over 0.18 s, back over 0.35 s.
    fade_ = new QVariantAnimation(this);
    fade_->setDuration(530);
    fade_->setStartValue(1.0);
    fade_->setKeyValueAt(180.0 / 530.0, 0.25);
    fade_->setEndValue(1.0);
    connect(fade_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { applyIcon(value.toReal()); });
    connect(fade_, &QVariantAnimation::finished, this, [this] { applyIcon(1.0); });

    connect(&popover_, &PopoverWindow::closed, this, &TrayController::updateIcon);
    // The icon's tooltip would pop up over the open popover while the pointer rests on the
    // icon, and take the keyboard from the filter field with it.
    connect(&popover_, &PopoverWindow::closed, this, [this] {
        if (tray_) tray_->setToolTip(idleToolTip());
    });
    connect(&popover_, &PopoverWindow::opened, this, [this] {
        if (tray_) tray_->setToolTip(QString());
    });
    engineSubscription_ = context_.engine->subscribe([this](const ScanEngine::Changes&) {
        updateIcon();
        updateMenu();
    });
    updateIcon();
}

TrayController::~TrayController() = default;

QString TrayController::idleToolTip() {
    return QStringLiteral("Vorlent");
}

std::unique_ptr<QSystemTrayIcon> TrayController::makeFallbackIcon() {
    auto icon = std::make_unique<QSystemTrayIcon>();
    icon->setToolTip(popover_.isVisible() ? QString() : idleToolTip());
    icon->setContextMenu(menu_.get());
    icon->setIcon(app::trayIcon(shown_, style_, 1.0));
    connect(icon.get(), &QSystemTrayIcon::activated, this, &TrayController::onActivated);
    return icon;
}

void TrayController::buildMenu() {
    // Many StatusNotifierItem hosts (GNOME's AppIndicator extension among them) show this menu
    // on a left click and activate the item only on a double click, if at all: the menu's
    // first item is the way to the popover there.
    menu_ = std::make_unique<QMenu>();
    menu_->setToolTipsVisible(true);
    QAction* open = menu_->addAction(QStringLiteral("Open Vorlent"));
    open->setObjectName(QStringLiteral("open"));
    menu_->setDefaultAction(open);
    connect(open, &QAction::triggered, this, [this] { openFromMenu(); });
    QAction* scan = menu_->addAction(QStringLiteral("Scan Now"));
    scan->setObjectName(QStringLiteral("scan"));
    connect(scan, &QAction::triggered, this, [this] { context_.engine->scanCycle().scan(); });
    cleanAction_ = menu_->addAction(QString());
    cleanAction_->setObjectName(QStringLiteral("clean"));
    connect(cleanAction_, &QAction::triggered, this, &TrayController::cleanSafeStrays);
    QAction* settings = menu_->addAction(QStringLiteral("Settings…"));
    settings->setObjectName(QStringLiteral("settings"));
    connect(settings, &QAction::triggered, this, [this] {
        if (context_.showSettings) context_.showSettings();
    });
    menu_->addSeparator();
    QAction* quit = menu_->addAction(QStringLiteral("Quit Vorlent"));
    quit->setObjectName(QStringLiteral("quit"));
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    connect(quit, &QAction::triggered, this, [this] {
        if (context_.quit) context_.quit();
    });
    connect(menu_.get(), &QMenu::aboutToShow, this, &TrayController::updateMenu);
    updateMenu();
}

void TrayController::updateMenu() {
    if (!cleanAction_) return;
    // The menu offers exactly the instances it counted.
    ProcessesModel::MenuClean menu = popover_.content()->model().menuClean();
    cleanAction_->setText(QString::fromStdString(menu.label));
    cleanAction_->setToolTip(QString::fromStdString(menu.disabledReason.value_or("")));
    cleanAction_->setEnabled(!menu.disabledReason && !menu.targets.empty());
    menuTargets_ = std::move(menu.targets);
}

void TrayController::cleanSafeStrays() {
    const auto targets = popover_.content()->model().menuCleanTargetsNow(menuTargets_);
    if (targets.empty()) return;
    // The popover may be closed: what was left running and why goes out as a notification.
    auto notify = context_.notify;
    context_.engine->cleaning().cleanItems(targets, [notify](const CleanSummary& summary) {
        const Notification n = EngineTexts::cleanResultNotification(summary);
        const QString title = QString::fromStdString(n.title);
        const QString body = QString::fromStdString(n.body);
        if (notify)
            notify(title, body);
        else
            DBusNotifier::postText(title, body);
    });
}

void TrayController::openFromMenu() {
    if (popover_.isVisible()) {
        popover_.activateWindow();
        return;
    }
    popover_.showAt(anchorRect(true, lastHostClick_));
}

void TrayController::start() {
    started_ = true;
    // A watcher's answer to the registration arrives later; until then (and if it refuses),
    // nothing else shows.
    if (sni_->isRegistered() ||
        (!tray_ && StatusNotifierItem::watcherPresent(QDBusConnection::sessionBus())))
        return;
    startFallback();
}

void TrayController::startFallback() {
    if (!tray_) tray_ = makeFallbackIcon();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_->show();
        return;
    }
    waitForTray();
}

void TrayController::useStatusNotifierItem(bool registered) {
    if (registered) {
        shownByHost_ = true;
        if (trayWatch_) trayWatch_->stop();
        if (tray_) tray_->hide();
        return;
    }
    if (!started_) return;
    // The watcher or its host went, or the watcher refused the item: an XEmbed tray may still
    // be there. The item stays on the bus and registers again when they come back.
    if (!shownByHost_) {
        startFallback();
        return;
    }
    // A panel that restarts (xfce4-panel -r, plasmashell after a crash) is back within
    // seconds, and falling back at once would tell the user their desktop has no tray.
    QTimer::singleShot(panelRestartGraceMs_, this, [this] {
        if (!sni_->isRegistered()) startFallback();
    });
}

void TrayController::waitForTray() {
    // A desktop that showed the item has a tray; it is away (a panel restarting slowly, or
    // removed on purpose), and advice on installing one would be wrong.
    if (!toldNoTray_ && !shownByHost_) {
        toldNoTray_ = true;
        const QString title = QStringLiteral("Vorlent is running without a tray icon");
        const QString body = QStringLiteral(
            "Your desktop shows no tray. On GNOME, install and enable the "
            "“AppIndicator and KStatusNotifierItem Support” extension; until then, "
            "open Vorlent with vorlent-tray --show (for example from a keyboard shortcut).");
        // Also on standard error: without a notification server the notice would go nowhere.
        std::fprintf(stderr, "vorlent-tray: %s. %s\n", qPrintable(title), qPrintable(body));
        std::fflush(stderr);
        DBusNotifier::postText(title, body);
    }
    if (!trayWatch_) {
        trayWatch_ = new QTimer(this);
        trayWatch_->setInterval(3000);
        connect(trayWatch_, &QTimer::timeout, this, [this] {
            // A StatusNotifierItem watcher that appears is seen by the item itself.
            if (sni_->isRegistered() || !QSystemTrayIcon::isSystemTrayAvailable()) return;
            trayWatch_->stop();
            tray_->show();
        });
    }
    trayWatch_->start();
}

void TrayController::updateIcon() {
    const ScanEngine& engine = *context_.engine;
    const auto update = tracker_.update(popover_.isVisible(), engine.scanCycle().isScanning(),
                                        engine.scanCycle().items());
    if (!update) return;
    shown_ = update->state;
    if (!isPulsing()) applyIcon(1.0);
    if (update->pulse) pulse();
}

bool TrayController::isPulsing() const {
    return fade_->state() == QAbstractAnimation::Running;
}

void TrayController::applyIcon(qreal opacity) {
    const QIcon icon = app::trayIcon(shown_, style_, opacity);
    if (tray_) tray_->setIcon(icon);
    sni_->setIcon(icon);
}

void TrayController::pulse() {
    ++pulses_;
    if (reducedMotion_ && reducedMotion_()) return;
    fade_->stop();
    fade_->start();
}

QRect TrayController::anchorRect(bool usePointer, std::optional<QPoint> hostClick) const {
    // A StatusNotifierItem host passes where it was clicked; XEmbed trays report where the
    // icon is; else the pointer on the panel is the best anchor there is.
    AnchorSources sources;
    sources.hostClick = hostClick;
    if (tray_ && tray_->isVisible()) sources.icon = tray_->geometry();
    // Under XWayland the X pointer stands where it last was over an X window, not on the
    // Wayland panel that was clicked.
    const bool xwayland = QGuiApplication::platformName() == QLatin1String("xcb") &&
                          !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (usePointer && !xwayland) sources.pointer = QCursor::pos();
    const QPoint probe = hostClick                                  ? *hostClick
                         : sources.icon && !sources.icon->isEmpty() ? sources.icon->center()
                         : sources.pointer                          ? *sources.pointer
                                                                    : QPoint();
    QScreen* screen = QGuiApplication::screenAt(probe);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return QRect(probe, QSize(1, 1));
    return popoverAnchor(sources, screen->geometry(), screen->availableGeometry());
}

void TrayController::showPopover() {
    if (popover_.isVisible()) {
        popover_.activateWindow();
        return;
    }
    // A keyboard shortcut: the pointer says nothing about where the tray is; where the host
    // last said it was clicked does.
    popover_.showAt(anchorRect(false, lastHostClick_));
}

void TrayController::onActivated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Trigger:
        case QSystemTrayIcon::DoubleClick:
            popover_.toggle(anchorRect(true));
            break;
        case QSystemTrayIcon::MiddleClick:
        case QSystemTrayIcon::Context:
        case QSystemTrayIcon::Unknown:
            break;  // the context menu is shown by the tray itself
    }
}

}  // namespace vorlent::app
