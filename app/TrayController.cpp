#include "TrayController.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPalette>
#include <QTimer>
#include <QVariantAnimation>
#include <cstdio>

#include "AppContext.h"
#include "ColorScheme.h"
#include "Popover.h"
#include "QtSeams.h"
#include "ReducedMotion.h"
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
        const bool light = panelWantsLightIcon(style_.desktop, scheme,
                                               QApplication::palette().color(QPalette::Window));
        if (light == style_.light) return;
        style_.light = light;
        if (!isPulsing()) applyIcon(1.0);
    });
    colorScheme_->start();

    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setToolTip(QStringLiteral("Vorlent"));
    menu_ = std::make_unique<QMenu>();
    QAction* quit = menu_->addAction(QStringLiteral("Quit Vorlent"));
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    connect(quit, &QAction::triggered, this, [this] {
        if (context_.quit) context_.quit();
    });
    tray_->setContextMenu(menu_.get());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, &TrayController::onActivated);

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
    connect(&popover_, &PopoverWindow::closed, this,
            [this] { tray_->setToolTip(QStringLiteral("Vorlent")); });
    connect(&popover_, &PopoverWindow::opened, this, [this] { tray_->setToolTip(QString()); });
    engineSubscription_ =
        context_.engine->subscribe([this](const ScanEngine::Changes&) { updateIcon(); });
    updateIcon();
}

TrayController::~TrayController() = default;

void TrayController::start() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_->show();
        return;
    }
    waitForTray();
}

void TrayController::waitForTray() {
    if (!toldNoTray_) {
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
            if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
            trayWatch_->stop();
            // A tray that appears later may be of the other kind (StatusNotifierItem or XEmbed);
            // a fresh icon picks the right one.
            auto fresh = std::make_unique<QSystemTrayIcon>();
            fresh->setToolTip(QStringLiteral("Vorlent"));
            fresh->setContextMenu(menu_.get());
            connect(fresh.get(), &QSystemTrayIcon::activated, this, &TrayController::onActivated);
            tray_ = std::move(fresh);
            applyIcon(1.0);
            tray_->show();
        });
    }
    trayWatch_->start();
}

void TrayController::updateIcon() {
    const ScanEngine& engine = *context_.engine;
    const auto update = tracker_.update(popover_.isVisible(), engine.isScanning(), engine.items());
    if (!update) return;
    shown_ = update->state;
    if (!isPulsing()) applyIcon(1.0);
    if (update->pulse) pulse();
}

bool TrayController::isPulsing() const {
    return fade_->state() == QAbstractAnimation::Running;
}

void TrayController::applyIcon(qreal opacity) {
    tray_->setIcon(app::trayIcon(shown_, style_, opacity));
}

void TrayController::pulse() {
    ++pulses_;
    if (reducedMotion_ && reducedMotion_()) return;
    fade_->stop();
    fade_->start();
}

QRect TrayController::anchorRect() const {
    // XEmbed trays report where the icon is; StatusNotifierItem hosts usually do not, and then
    // the click position is the best anchor there is.
    const QRect geometry = tray_->geometry();
    if (geometry.isValid() && !geometry.isEmpty()) return geometry;
    return QRect(QCursor::pos(), QSize(1, 1));
}

void TrayController::showPopover() {
    if (popover_.isVisible()) {
        popover_.activateWindow();
        return;
    }
    popover_.showAt(anchorRect());
}

void TrayController::onActivated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Trigger:
        case QSystemTrayIcon::DoubleClick:
            popover_.toggle(anchorRect());
            break;
        case QSystemTrayIcon::MiddleClick:
        case QSystemTrayIcon::Context:
        case QSystemTrayIcon::Unknown:
            break;  // the context menu is shown by the tray itself
    }
}

}  // namespace vorlent::app
