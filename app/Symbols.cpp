#include "Symbols.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

namespace vorlent::app {

namespace {

struct SymbolNames {
    const char* theme;     // the freedesktop name of the same meaning, for reference
    const char* fallback;  // our resource
};

SymbolNames names(Symbol symbol) {
    switch (symbol) {
        case Symbol::refresh:
            return {"view-refresh", ":/icons/sym-refresh.svg"};
        case Symbol::settings:
            return {"preferences-system", ":/icons/sym-settings.svg"};
        case Symbol::power:
            return {"system-shutdown", ":/icons/sym-power.svg"};
        case Symbol::search:
            return {"edit-find", ":/icons/sym-search.svg"};
        case Symbol::clear:
            return {"edit-clear", ":/icons/sym-clear.svg"};
        case Symbol::chevronRight:
            return {"pan-end", ":/icons/sym-chevron-right.svg"};
        case Symbol::chevronDown:
            return {"pan-down", ":/icons/sym-chevron-down.svg"};
        case Symbol::lock:
            return {"changes-prevent", ":/icons/sym-lock.svg"};
        case Symbol::lockOpen:
            return {"changes-allow", ":/icons/sym-lock-open.svg"};
        case Symbol::info:
            return {"dialog-information", ":/icons/sym-info.svg"};
        // Themes have no filled variant, and the filled one must look different (row expanded).
        case Symbol::infoFill:
            return {"", ":/icons/sym-info-fill.svg"};
        case Symbol::hide:
            return {"view-hidden", ":/icons/sym-hide.svg"};
    }
    return {"", ""};
}

QByteArray svgBytes(const QString& resource) {
    static QHash<QString, QByteArray> cache;
    auto it = cache.find(resource);
    if (it == cache.end()) {
        QFile file(resource);
        it = cache.insert(resource, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    }
    return *it;
}

}  // namespace

QPixmap renderSvg(const QString& resource, const QSize& logicalSize, qreal devicePixelRatio,
                  const QColor& color) {
    QByteArray bytes = svgBytes(resource);
    bytes.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    QPixmap pixmap(logicalSize * devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(bytes);
    if (renderer.isValid()) {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        if (color.alphaF() < 1.0) painter.setOpacity(color.alphaF());
        renderer.render(&painter);
    }
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QIcon fallbackSymbolIcon(Symbol symbol, const QColor& color) {
    // Every row of the popover shows the same few icons; render each colour once.
    static QHash<QPair<int, QRgb>, QIcon> cache;
    const auto key = qMakePair(static_cast<int>(symbol), color.rgba());
    if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;
    QIcon icon;
    const QString resource = QString::fromLatin1(names(symbol).fallback);
    for (int size : {16, 24, 32}) {
        icon.addPixmap(renderSvg(resource, QSize(size, size), 1.0, color));
    }
    cache.insert(key, icon);
    return icon;
}

QIcon symbolIcon(Symbol symbol, const QColor& color) {
    // Always our own set, drawn in the caller's colour: theme icons keep the theme's colours,
    // which on a dark panel theme draws dark symbols on a dark popover, and their pictures
    // mean other things (a light bulb for "info", a backspace key for "end").
    return fallbackSymbolIcon(symbol, color);
}

}  // namespace vorlent::app
