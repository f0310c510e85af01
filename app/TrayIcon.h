#pragma once
// Draws the tray icon: our monochrome chip / scanning symbols in the panel's foreground, with the
// count as a red or yellow badge (tray icons on Linux show no title text).

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include "ColorScheme.h"
#include "TrayState.h"

namespace vorlent::app {

enum class DesktopFamily { gnome, kde, other };
DesktopFamily desktopFamily(const QString& xdgCurrentDesktop);

// The desktop's own red and yellow, and a text colour that reads on each.
QColor badgeColor(TrayIconState::Badge badge, DesktopFamily desktop);
QColor badgeTextColor(TrayIconState::Badge badge);
// "7", "42", "99+": the badge's digits; in an icon smaller than 22 px (`iconSize`, 0: any) more
// than 99 reads "9+", which stays legible where "99+" does not.
QString badgeText(std::int64_t count, int iconSize = 0);

// Light symbols on dark panels. The desktop's colour scheme decides where it is known; else
// GNOME's top bar is dark whatever the theme, and elsewhere the panel follows the colour
// scheme, which the application palette reflects. The glyph carries a contrasting outline, so
// a wrong guess still leaves it readable.
bool panelWantsLightIcon(DesktopFamily desktop, const QColor& windowColor);
bool panelWantsLightIcon(DesktopFamily desktop, ColorScheme scheme, const QColor& windowColor);

// WCAG contrast ratio of two opaque colours (1 to 21).
double contrastRatio(const QColor& a, const QColor& b);

struct TrayIconStyle {
    bool light = true;
    DesktopFamily desktop = DesktopFamily::other;
};

// `opacity` is the pulse's fade (1 = opaque).
QPixmap renderTrayIcon(const TrayIconState& state, int size, const TrayIconStyle& style,
                       qreal opacity = 1.0);
// The icon at every size a tray host tends to ask for. Without a badge it also carries a
// themed symbolic icon name (see trayIconName), which StatusNotifierItem hosts prefer and
// recolour to suit their panel; our drawing stays as the pixmap for every other host.
QIcon trayIcon(const TrayIconState& state, const TrayIconStyle& style, qreal opacity = 1.0);
// "vorlent-tray-symbolic" and "vorlent-tray-scanning-symbolic" (installed in the hicolor
// theme); empty for states with a count badge, which a symbolic icon cannot show.
QString trayIconName(const TrayIconState& state);

}  // namespace vorlent::app
