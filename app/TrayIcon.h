#pragma once
// Draws the tray icon: our monochrome chip / scanning symbols in the panel's foreground, with the
// count as a red or yellow badge (tray icons on Linux show no title text).

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include "TrayState.h"

namespace vorlent::app {

enum class DesktopFamily { gnome, kde, other };
DesktopFamily desktopFamily(const QString& xdgCurrentDesktop);

// The desktop's own red and yellow, and a text colour that reads on each.
QColor badgeColor(TrayIconState::Badge badge, DesktopFamily desktop);
QColor badgeTextColor(TrayIconState::Badge badge);
// "7", "42", "99+".
QString badgeText(std::int64_t count);

// Light symbols on dark panels. GNOME's top bar is dark whatever the theme; elsewhere the panel
// follows the colour scheme, which the application palette reflects.
bool panelWantsLightIcon(DesktopFamily desktop, const QColor& windowColor);

struct TrayIconStyle {
    bool light = true;
    DesktopFamily desktop = DesktopFamily::other;
};

// `opacity` is the pulse's fade (1 = opaque).
QPixmap renderTrayIcon(const TrayIconState& state, int size, const TrayIconStyle& style,
                       qreal opacity = 1.0);
// The icon at every size a tray host tends to ask for.
QIcon trayIcon(const TrayIconState& state, const TrayIconStyle& style, qreal opacity = 1.0);

}  // namespace vorlent::app
