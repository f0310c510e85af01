#pragma once
// Where the popover opens: at the tray icon, below it on a top panel and above it on a bottom
// panel, always inside the screen's available area.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <optional>

namespace vorlent::app {

// What is known of where the user clicked, best first.
struct AnchorSources {
    // The position the tray host passed with the click (StatusNotifierItem Activate(x, y));
    // (0, 0) is what hosts send when they do not know.
    std::optional<QPoint> hostClick;
    // The icon's rectangle as the tray reports it (XEmbed trays do; most StatusNotifierItem
    // hosts do not, and then it is empty).
    std::optional<QRect> icon;
    // The pointer; absent where it says nothing: a keyboard shortcut (--show), or XWayland,
    // where it is stale while over a Wayland surface such as the panel. Where panels reserve
    // room, only a pointer on one (outside the available area) counts: inside it, the click
    // came from a menu item, not the icon.
    std::optional<QPoint> pointer;
};

// Room left at the top for a panel that does not say how tall it is (taller than GNOME's,
// XFCE's and waybar's default bars).
constexpr int unknownPanelHeight = 40;

// The rectangle to open the popover at, in global coordinates: the host's click (where no
// panel reserves room, with a panel's height from the screen edge it is near), else the
// icon, else the pointer (on a panel, where panels reserve room), else the top-right corner of
// the available area on the panels' side (the tray's usual place).
QRect popoverAnchor(const AnchorSources& sources, const QRect& screen, const QRect& available);

// `anchor` is the icon's rectangle in global coordinates (or a 1x1 rectangle at the click).
// `screen` is the full screen and `available` its area without panels.
QRect popoverGeometry(const QRect& anchor, const QSize& size, const QRect& screen,
                      const QRect& available, int gap = 4);

}  // namespace vorlent::app
