/*
 * Turns a tray state, a guess at the panel's brightness and the desktop family into a finished
 * QIcon. trayIcon runs renderTrayIcon once per size, so outline, digits and badge are fitted to
 * that size instead of being scaled from one drawing. Each rendering layers outline, symbol and
 * badge in that order and fades only the finished picture. The result is wrapped in an engine that
 * reports a theme name when the state has one and no fade is in progress; otherwise the host gets
 * pixmaps alone.
 */
#include "TrayIcon.h"

#include <QFont>
#include <QFontMetricsF>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "Symbols.h"

namespace vorlent::app {

// The first entry that is recognised wins, ignoring case and surrounding blanks: "ubuntu:GNOME"
// already ends at "ubuntu". An empty string yields no parts and so falls through to other.
DesktopFamily desktopFamily(const QString& xdgCurrentDesktop) {
    const QStringList parts = xdgCurrentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        const QString p = part.trimmed().toLower();
        if (p == QLatin1String("kde")) return DesktopFamily::kde;
        if (p == QLatin1String("gnome") || p == QLatin1String("unity") ||
            p == QLatin1String("ubuntu") || p == QLatin1String("budgie"))
            return DesktopFamily::gnome;
    }
    return DesktopFamily::other;
}

QColor badgeColor(TrayIconState::Badge badge, DesktopFamily desktop) {
    const bool kde = desktop == DesktopFamily::kde;
    switch (badge) {
        case TrayIconState::Badge::red:
            return kde ? QColor(0xda, 0x44, 0x53) : QColor(0xe0, 0x1b, 0x24);
        case TrayIconState::Badge::yellow:
            return kde ? QColor(0xfd, 0xbc, 0x4b) : QColor(0xf6, 0xd3, 0x2d);
        case TrayIconState::Badge::none:
            break;
    }
    // Without a badge the colour is an invalid QColor; renderTrayIcon checks for a badge before it
    // asks.
    return {};
}

QColor badgeTextColor(TrayIconState::Badge badge) {
    return badge == TrayIconState::Badge::yellow ? QColor(0x24, 0x1f, 0x31) : QColor(Qt::white);
}

// With a count of 120, sizes 16 and 0 give "9+" and "99+", and 22 is the first real size that gets
// the longer form.
QString badgeText(std::int64_t count, int iconSize) {
    if (count <= 99) return QString::number(count);
    // Three glyphs in a 16 px icon shrink to an unreadable 6 px; two stay at 7 px and more.
    return iconSize > 0 && iconSize < 22 ? QStringLiteral("9+") : QStringLiteral("99+");
}

// The comparison is strict, so a window colour of exactly half lightness counts as a light panel
// and gets dark ink.
bool panelWantsLightIcon(DesktopFamily desktop, const QColor& windowColor) {
    if (desktop == DesktopFamily::gnome) return true;
    return windowColor.lightnessF() < 0.5;
}

bool panelWantsLightIcon(DesktopFamily desktop, ColorScheme scheme, const QColor& windowColor) {
    switch (scheme) {
        case ColorScheme::dark:
            return true;
        case ColorScheme::light:
            // GNOME's top bar stays dark in the light scheme.
            return desktop == DesktopFamily::gnome;
        case ColorScheme::unknown:
            break;
    }
    // An unknown scheme falls back to the overload that judges by the window colour.
    return panelWantsLightIcon(desktop, windowColor);
}

// Swapping the arguments changes nothing, because the brighter luminance always goes on top. White
// against black gives (1 + 0.05) / (0 + 0.05) = 21, and equal colours give 1. Alpha is ignored.
double contrastRatio(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// An empty name is a signal to trayIcon: it then returns the plain pixmaps, so the badge is not
// lost to a themed icon.
QString trayIconName(const TrayIconState& state) {
    if (state.badge != TrayIconState::Badge::none) return {};
    return state.symbol == TrayIconState::Symbol::scanning
               ? QStringLiteral("vorlent-tray-scanning-symbolic")
               : QStringLiteral("vorlent-tray-symbolic");
}

namespace {
QString symbolResource(TrayIconState::Symbol symbol) {
    switch (symbol) {
        case TrayIconState::Symbol::cpu:
            return QStringLiteral(":/icons/tray-cpu.svg");
        case TrayIconState::Symbol::cpuFill:
            return QStringLiteral(":/icons/tray-cpu-fill.svg");
        case TrayIconState::Symbol::scanning:
            return QStringLiteral(":/icons/tray-scanning.svg");
    }
    return {};
}
}  // namespace

QPixmap renderTrayIcon(const TrayIconState& state, int size, const TrayIconStyle& style,
                       qreal opacity) {
    const QColor lightInk(0xf6, 0xf5, 0xf4);
    const QColor darkInk(0x24, 0x1f, 0x31);
    const QColor foreground = style.light ? lightInk : darkInk;
    // The panel's colour is only guessed: an outline in the other ink keeps the glyph readable
    // on a light and on a dark panel alike.
    const QColor outline = style.light ? darkInk : lightInk;
    // The symbol is shrunk by the outline's width on both sides so that the outline is not
    // clipped: size 64 gives ring 3 and inner 58, size 16 gives ring 1 and inner 14.
    const int ring = std::max(1, size / 20);
    const int inner = size - 2 * ring;
    const QString resource = symbolResource(state.symbol);
    const QPixmap symbol = renderSvg(resource, QSize(inner, inner), 1.0, foreground);
    const QPixmap edge = renderSvg(resource, QSize(inner, inner), 1.0, outline);

    QPixmap out(size, size);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // The outline is made by stamping the other ink's symbol at each offset within the ring.
    // Offsets run from 0 to 2 * ring, so the last stamp ends exactly at the pixmap's edge. With
    // ring 2 the limit is 6: offset (2, 1) gives 5 and is drawn, (2, 2) gives 8 and is skipped.
    for (int dy = -ring; dy <= ring; ++dy) {
        for (int dx = -ring; dx <= ring; ++dx) {
            if (dx * dx + dy * dy > ring * ring + ring) continue;  // a round pen, not a square
            painter.drawPixmap(ring + dx, ring + dy, edge);
        }
    }
    // The symbol goes on last, since the stamps also cover its own area.
    painter.drawPixmap(ring, ring, symbol);

    if (state.badge != TrayIconState::Badge::none) {
        const QString text = badgeText(state.count, size);
        // At size 16 the height is 9, as 8.96 falls below the minimum, and the font starts at 7
        // px; at size 64 they are 35.84 and 29 px.
        const qreal height = std::max<qreal>(9, size * 0.56);
        QFont font;
        font.setBold(true);
        font.setPixelSize(std::max(7, qRound(height * 0.8)));
        // Shrink the digits until the pill fits inside the icon ("99+" included).
        while (font.pixelSize() > 6 &&
               QFontMetricsF(font).horizontalAdvance(text) + height * 0.4 > size)
            font.setPixelSize(font.pixelSize() - 1);
        const QFontMetricsF metrics(font);
        // The width never drops below the height, so a single digit sits in a circle and longer
        // text stretches it into a pill. The cap at the icon's size holds even if the text is
        // still too wide at 6 px.
        const qreal width =
            std::min<qreal>(size, std::max(height, metrics.horizontalAdvance(text) + height * 0.4));
        const QRectF pill(size - width, size - height, width, height);

        // A transparent ring around the badge keeps it legible over the symbol.
        const qreal ring = std::max<qreal>(1.0, size / 16.0);
        QPainterPath cut;
        cut.addRoundedRect(pill.adjusted(-ring, -ring, ring, ring), height / 2 + ring,
                           height / 2 + ring);
        // Painting a transparent colour in the normal mode would change nothing; Clear erases the
        // symbol's pixels. The mode must be set back before the pill and digits are drawn, or they
        // would erase too.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.fillPath(cut, Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);

        QPainterPath path;
        path.addRoundedRect(pill, height / 2, height / 2);
        painter.fillPath(path, badgeColor(state.badge, style.desktop));
        painter.setFont(font);
        painter.setPen(badgeTextColor(state.badge));
        // Centre on the cap height so digits sit in the optical middle of the pill.
        const qreal baseline = pill.center().y() + metrics.capHeight() / 2;
        const qreal x = pill.center().x() - metrics.horizontalAdvance(text) / 2;
        painter.drawText(QPointF(x, baseline), text);
    }
    // Painting on the pixmap has to end before it is returned or drawn into the faded copy.
    painter.end();

    // The fade is applied to the composed picture. Setting the opacity on the first painter
    // instead would let the overlapping stamps build up and show through the symbol.
    if (opacity >= 1.0) return out;
    QPixmap faded(size, size);
    faded.fill(Qt::transparent);
    QPainter fader(&faded);
    fader.setOpacity(opacity);
    fader.drawPixmap(0, 0, out);
    fader.end();
    return faded;
}

namespace {
// Our pixmaps under a theme icon name: QIcon::name() is what Qt hands a StatusNotifierItem
// host as IconName, next to the pixmaps.
class NamedPixmapEngine final : public QIconEngine {
  public:
    NamedPixmapEngine(QString name, QIcon pixmaps)
        : name_(std::move(name)), pixmaps_(std::move(pixmaps)) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        pixmaps_.paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return pixmaps_.pixmap(size, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return pixmaps_.actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return pixmaps_.availableSizes(mode, state);
    }
    QString iconName() override { return name_; }
    QString key() const override { return QStringLiteral("VorlentNamedPixmap"); }
    // The clone carries both the name and the pixmaps, so a QIcon that detaches keeps reporting
    // the same name.
    QIconEngine* clone() const override { return new NamedPixmapEngine(name_, pixmaps_); }

  private:
    QString name_;
    QIcon pixmaps_;
};
}  // namespace

QIcon trayIcon(const TrayIconState& state, const TrayIconStyle& style, qreal opacity) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(renderTrayIcon(state, size, style, opacity));
    const QString name = trayIconName(state);
    // While fading, the pixmaps carry the pulse; a name would make the host skip it.
    if (name.isEmpty() || opacity < 1.0) return icon;
    // QIcon takes ownership of the engine.
    return QIcon(new NamedPixmapEngine(name, icon));
}

}  // namespace vorlent::app
