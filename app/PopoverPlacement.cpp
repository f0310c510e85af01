#include "PopoverPlacement.h"

#include <algorithm>

namespace vorlent::app {

QRect popoverAnchor(const AnchorSources& sources, const QRect& screen, const QRect& available) {
    const QRect area = available.isValid() ? available : screen;
    const bool panelsKnown = area != screen;
    if (sources.hostClick && !sources.hostClick->isNull()) {
        const QPoint click = *sources.hostClick;
        // Where no panel reserves room (a Wayland bar seen from XWayland), a click near the
        // top or bottom edge is on a panel that may reach further than the click: the anchor
        // spans a panel's usual height from that edge.
        if (!panelsKnown && click.y() - screen.top() < unknownPanelHeight)
            return QRect(QPoint(click.x(), screen.top()), QSize(1, unknownPanelHeight));
        if (!panelsKnown && screen.bottom() - click.y() < unknownPanelHeight)
            return QRect(QPoint(click.x(), screen.bottom() + 1 - unknownPanelHeight),
                         QSize(1, unknownPanelHeight));
        return QRect(click, QSize(1, 1));
    }
    if (sources.icon && sources.icon->isValid() && !sources.icon->isEmpty()) return *sources.icon;
    if (sources.pointer && screen.contains(*sources.pointer) &&
        (!panelsKnown || !area.contains(*sources.pointer)))
        return QRect(*sources.pointer, QSize(1, 1));
    // Panels only at the bottom: the corner above them; otherwise (top, sides, or none that
    // reserve room) the top.
    const bool bottomOnly = area.bottom() < screen.bottom() && area.top() <= screen.top();
    if (bottomOnly) return QRect(QPoint(area.right(), area.bottom()), QSize(1, 1));
    // Where no panel is known to reserve room (XWayland sees no Wayland bar's exclusive
    // zone), leave room for one: the anchor spans a panel's usual height.
    const int margin = panelsKnown ? 1 : unknownPanelHeight;
    return QRect(QPoint(area.right(), area.top()), QSize(1, margin));
}

QRect popoverGeometry(const QRect& anchor, const QSize& size, const QRect& screen,
                      const QRect& available, int gap) {
    const QRect area = available.isValid() ? available : screen;
    // The icon sits in the top half of the screen on a top panel; a side panel counts as top
    // when the icon is high up, which keeps the popup on screen either way.
    const bool below = anchor.center().y() < screen.center().y();
    int y = below ? std::max(anchor.bottom() + 1, area.top()) + gap
                  : std::min(anchor.top(), area.bottom() + 1) - gap - size.height();
    int x = anchor.center().x() - size.width() / 2;
    // Clamp to the available area, so it never opens under a panel; if the popup is larger
    // than it, keep its top-left corner visible.
    x = std::max(area.left(), std::min(x, area.right() + 1 - size.width()));
    y = std::max(area.top(), std::min(y, area.bottom() + 1 - size.height()));
    return QRect(QPoint(x, y), size);
}

}  // namespace vorlent::app
