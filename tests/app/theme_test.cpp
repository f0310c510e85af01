// The app's windows in the desktop's colour scheme: which palette a scheme gives, that every
// symbol reads at 3:1 or better on light and dark, and that open windows follow a change.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>

#include "AppFixtures.h"
#include "Popover.h"
#include "PreferencesBanner.h"
#include "Style.h"
#include "Symbols.h"
#include "Theme.h"
#include "Widgets.h"

using namespace vorlent;
using namespace vorlent::app;

namespace {

double luminance(const QColor& c) {
    auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour of the icon's most opaque pixel: what the eye sees of the symbol.
QColor ink(const QIcon& icon) {
    const QImage image =
        icon.pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32);
    QColor best(Qt::transparent);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > best.alpha())
                best = QColor::fromRgba(image.pixel(x, y));
    return best;
}

TEST(Theme, TheSchemeDecidesThePaletteOnlyWhereTheGivenOneDisagrees) {
    const QPalette light = schemePalette(false);
    const QPalette dark = schemePalette(true);
    EXPECT_FALSE(Style::isDark(light));
    EXPECT_TRUE(Style::isDark(dark));
    struct Case {
        ColorScheme scheme;
        QPalette given, expected;
    };
    QPalette themedDark = dark;
    themedDark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x30));  // a theme's own dark
    const Case cases[] = {
        {ColorScheme::unknown, light, light},
        {ColorScheme::unknown, themedDark, themedDark},
        {ColorScheme::dark, light, dark},
        {ColorScheme::dark, themedDark, themedDark},  // the theme already agrees: kept
        {ColorScheme::light, themedDark, light},
    };
    for (const auto& c : cases) EXPECT_EQ(paletteForScheme(c.scheme, c.given), c.expected);
}

TEST(Theme, EverySymbolReadsOnLightAndDark) {
    for (bool darkScheme : {false, true}) {
        const QPalette pal = schemePalette(darkScheme);
        const QColor background = pal.color(QPalette::Window);
        for (int s = 0; s <= static_cast<int>(Symbol::hide); ++s) {
            const auto symbol = static_cast<Symbol>(s);
            for (const QColor& color : {Style::secondary(pal), Style::red(pal)}) {
                const QColor seen = ink(symbolIcon(symbol, color));
                ASSERT_GT(seen.alpha(), 200) << s;
                EXPECT_GE(contrast(seen, background), 3.0)
                    << "symbol " << s << " dark " << darkScheme;
            }
        }
        // Text fields keep a visible border.
        EXPECT_GE(contrast(Style::fieldBorder(pal), pal.color(QPalette::Base)), 3.0) << darkScheme;
        // The tier colours of the kill button and the row's dot.
        for (const QColor& tier : {Style::red(pal), Style::orange(pal), Style::green(pal)})
            EXPECT_GE(contrast(tier, background), 3.0) << tier.name().toStdString();
    }
}

TEST(Theme, OpenWindowsFollowAChangeOfScheme) {
    apptest::AppWorld w;
    PopoverContent content(w.context);
    const bool startsDark = Style::isDark(QApplication::palette());
    const ColorScheme other = startsDark ? ColorScheme::light : ColorScheme::dark;
    PreferencesBanner banner(*w.engine);
    auto* refresh = content.findChild<IconButton*>("refresh");
    auto* box = content.findChild<QFrame*>("searchBox");
    ASSERT_NE(refresh, nullptr);
    ASSERT_NE(box, nullptr);
    const QColor inkBefore = ink(refresh->icon());
    const QString bannerBefore = banner.styleSheet();

    Theme::instance().apply(other);
    apptest::AppWorld::processEvents();
    const QPalette now = QApplication::palette();
    EXPECT_NE(Style::isDark(now), startsDark);
    EXPECT_NE(ink(refresh->icon()).rgb(), inkBefore.rgb());
    EXPECT_GE(contrast(ink(refresh->icon()), now.color(QPalette::Window)), 3.0);
    EXPECT_TRUE(box->styleSheet().contains(Style::fieldBorder(now).name()));
    // The banner's tint is made from the palette too.
    const QColor tint = Style::orange(now);
    EXPECT_TRUE(banner.styleSheet().contains(
        QStringLiteral("rgba(%1,%2,%3,").arg(tint.red()).arg(tint.green()).arg(tint.blue())))
        << banner.styleSheet().toStdString();

    // Back to what the platform gave.
    Theme::instance().apply(ColorScheme::unknown);
    apptest::AppWorld::processEvents();
    EXPECT_EQ(Style::isDark(QApplication::palette()), startsDark);
    EXPECT_EQ(ink(refresh->icon()).rgb(), inkBefore.rgb());
    EXPECT_EQ(banner.styleSheet(), bannerBefore);
}

}  // namespace
