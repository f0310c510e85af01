#pragma once
// Where the popover opens: at the tray icon, below it on a top panel and above it on a bottom
// panel, always inside the screen's available area.

#include <QPoint>
#include <QRect>
#include <QSize>

namespace vorlent::app {

// `anchor` is the icon's rectangle in global coordinates; when the tray host does not tell
// (StatusNotifierItem hosts often do not), callers pass a 1x1 rectangle at the click.
// `screen` is the full screen and `available` its area without panels.
QRect popoverGeometry(const QRect& anchor, const QSize& size, const QRect& screen,
                      const QRect& available, int gap = 4);

}  // namespace vorlent::app
