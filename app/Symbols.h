#pragma once
// Icons for the popover and settings: our own monochrome SVGs, recoloured from the palette,
// so they read on light and dark themes alike.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace vorlent::app {

enum class Symbol {
    refresh,
    settings,
    power,
    search,
    clear,  // clear filter, kill
    chevronRight,
    chevronDown,
    lock,
    lockOpen,
    info,
    infoFill,
    hide,
};

// Our own SVG in `color`.
QIcon symbolIcon(Symbol symbol, const QColor& color);
// Our own SVG, never the theme's (for tests and renderings that must not vary).
QIcon fallbackSymbolIcon(Symbol symbol, const QColor& color);

// Renders a bundled SVG resource with every `currentColor` replaced by `color`.
QPixmap renderSvg(const QString& resource, const QSize& logicalSize, qreal devicePixelRatio,
                  const QColor& color);

}  // namespace vorlent::app
