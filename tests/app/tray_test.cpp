// The tray icon: which state and badge colour an engine state gives, when it pulses, that its
// count follows the rows while the popover is open, and the tray menu.
#include <gtest/gtest.h>

#include <QDBusVariant>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <algorithm>

#include "AppFixtures.h"
#include "ColorScheme.h"
#include "Popover.h"
#include "TrayController.h"
#include "TrayIcon.h"
#include "TrayState.h"

using namespace vorlent;
using namespace vorlent::app;
using vorlent::testing::makeItem;
using S = TrayIconState;

namespace {

// Easy rows come first, then moderate ones, with PIDs counted up from 100: strays(2, 3) gives easy
// 100 and 101 and moderate 102 to 104. Two calls therefore reuse the same PIDs, so publishing
// again replaces the mix of tiers rather than adding unrelated processes.
std::vector<ProcessItem> strays(int safe, int review) {
    std::vector<ProcessItem> items;
    Pid pid = 100;
    for (int i = 0; i < safe; ++i)
        items.push_back(makeItem(pid++, ProcessKind::vite, RiskTier::easy));
    for (int i = 0; i < review; ++i)
        items.push_back(makeItem(pid++, ProcessKind::node, RiskTier::moderate));
    return items;
}

// Pixels close to `color` in an icon rendering.
int pixelsNear(const QImage& image, const QColor& color) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Needing alpha above 200 drops the blended edge pixels, whose colour is not reliable.
            // Each channel may then differ by at most 11: for a red of 100, values from 89 to 111
            // count.
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > 200 && std::abs(c.red() - color.red()) < 12 &&
                std::abs(c.green() - color.green()) < 12 && std::abs(c.blue() - color.blue()) < 12)
                ++n;
        }
    }
    return n;
}

// The contrast the glyph reaches on a panel: the icon is laid over the panel colour, and the
// value returned is reached by at least a fifth of the glyph's drawn pixels (so an outline or
// a fill, whichever stands out, counts; stray antialiasing does not). Rows from `belowY` on
// (the badge) are left out.
double glyphContrast(const QImage& icon, const QColor& panel, int belowY) {
    std::vector<double> contrasts;
    for (int y = 0; y < std::min(icon.height(), belowY); ++y) {
        for (int x = 0; x < icon.width(); ++x) {
            const QColor c = icon.pixelColor(x, y);
            // Pixels less than about half opaque are soft edges and would drag the sorted values
            // down without being part of the visible shape.
            if (c.alpha() < 128) continue;
            // Source-over blending by hand, because contrast depends on what ends up on the
            // screen: a white pixel with alpha 0.75 on a black panel counts as a 75 % grey, not as
            // white.
            const double a = c.alphaF();
            const QColor over = QColor::fromRgbF(c.redF() * a + panel.redF() * (1 - a),
                                                 c.greenF() * a + panel.greenF() * (1 - a),
                                                 c.blueF() * a + panel.blueF() * (1 - a));
            contrasts.push_back(contrastRatio(over, panel));
        }
    }
    // With fewer than ten solid pixels there is no glyph to speak of. Returning 0 makes the
    // caller's check against 3.0 fail, and it also keeps the index below off an empty vector.
    if (contrasts.size() < 10) return 0;
    // Sorted from highest to lowest, the element at a fifth of the length is a value that this
    // share of pixels reaches or beats: of 50 pixels, index 10 is taken, so 11 pixels have at
    // least that contrast.
    std::sort(contrasts.begin(), contrasts.end(), std::greater<>());
    return contrasts[contrasts.size() / 5];
}

}  // namespace

// Both inks are tried on all four panels, so half the combinations pair an ink with a panel of
// similar brightness. A single flat colour would fail there; the glyph has to carry something that
// stands out either way.
TEST(TrayIconRendering, TheGlyphReadsOnDarkAndLightPanelsWhateverTheGuess) {
    const QColor panels[] = {QColor("#303030"), QColor("#2b2b2b"), QColor("#f0f0f0"),
                             QColor("#ffffff")};
    // The three symbols without a badge, then counts of one digit, two digits and above 99, since
    // the badge text changes length between them.
    const TrayIconState states[] = {
        {S::Symbol::cpu, S::Badge::none, 0},        {S::Symbol::scanning, S::Badge::none, 0},
        {S::Symbol::cpuFill, S::Badge::none, 0},    {S::Symbol::cpuFill, S::Badge::red, 3},
        {S::Symbol::cpuFill, S::Badge::yellow, 12}, {S::Symbol::cpuFill, S::Badge::red, 100}};
    for (int size : {16, 22, 24, 32}) {
        for (bool light : {true, false}) {
            for (const auto& state : states) {
                const QImage icon =
                    renderTrayIcon(state, size, {light, DesktopFamily::other}).toImage();
                // Works out where the badge begins so that its own colour cannot pass for the
                // glyph's contrast. At size 32 the badge is 17.92 px, 32 - 17.92 truncates to 14,
                // and a gap of 2 leaves rows 0 to 11. At size 16 the minimum of 9 applies and rows
                // 0 to 5 are left.
                const qreal badge = std::max<qreal>(9, size * 0.56);
                const int belowY = state.badge == S::Badge::none
                                       ? size
                                       : static_cast<int>(size - badge) - std::max(1, size / 16);
                for (const QColor& panel : panels) {
                    EXPECT_GE(glyphContrast(icon, panel, belowY), 3.0)
                        << "size " << size << (light ? " light" : " dark") << " symbol "
                        << int(state.symbol) << " badge " << int(state.badge) << " on "
                        << panel.name().toStdString();
                }
            }
        }
    }
    // Checks the measure itself: black on white is (1 + 0.05) / (0 + 0.05) = 21, the highest ratio
    // there is.
    EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 0.01);
}

TEST(TrayIconRendering, TheColourSchemeDecidesTheInkAndOnlyPlainStatesHaveAThemedName) {
    // In this line and the next the colour argues against the scheme, white with dark and black
    // with light, which shows that a known scheme wins over the colour.
    EXPECT_TRUE(panelWantsLightIcon(DesktopFamily::kde, ColorScheme::dark, Qt::white));
    EXPECT_FALSE(panelWantsLightIcon(DesktopFamily::other, ColorScheme::light, Qt::black));
    EXPECT_TRUE(panelWantsLightIcon(DesktopFamily::gnome, ColorScheme::light, Qt::white))
        << "GNOME's top bar is dark in the light scheme too";
    // With no scheme known the colour decides, so a black panel gets the light icon.
    EXPECT_TRUE(panelWantsLightIcon(DesktopFamily::other, ColorScheme::unknown, Qt::black));

    const TrayIconStyle style{true, DesktopFamily::other};
    // A themed name lets the desktop supply its own drawing, which is possible only while the icon
    // carries no badge.
    EXPECT_EQ(trayIcon({S::Symbol::cpu, S::Badge::none, 0}, style).name(), "vorlent-tray-symbolic");
    EXPECT_EQ(trayIcon({S::Symbol::scanning, S::Badge::none, 0}, style).name(),
              "vorlent-tray-scanning-symbolic");
    const QIcon badged = trayIcon({S::Symbol::cpuFill, S::Badge::red, 2}, style);
    EXPECT_TRUE(badged.name().isEmpty()) << "a symbolic icon cannot show the count";
    EXPECT_FALSE(trayIcon({S::Symbol::cpu, S::Badge::none, 0}, style).pixmap(22).isNull());
}

TEST(ColorSchemeSources, PortalGnomeKdeAndXfceAnswersAndWhatIsNotAnAnswer) {
    // A D-Bus reply delivers the setting as a variant inside a QVariant. The helper builds that
    // nesting, and applying it twice gives the doubly wrapped form.
    const auto wrap = [](const QVariant& v) { return QVariant::fromValue(QDBusVariant(v)); };
    struct Portal {
        QVariant value;
        ColorScheme expected;
    };
    // 1 means dark and 2 light. No preference, a number outside the known ones, a value of the
    // wrong type and an invalid QVariant must all come out as unknown, so that another source can
    // still decide instead of a guess at light.
    const Portal portal[] = {
        {wrap(QVariant::fromValue(1u)), ColorScheme::dark},
        {wrap(QVariant::fromValue(2u)), ColorScheme::light},
        {wrap(QVariant::fromValue(0u)), ColorScheme::unknown},
        {wrap(wrap(QVariant::fromValue(1u))), ColorScheme::dark},  // the older Read
        {wrap(QVariant::fromValue(QStringLiteral("dark"))), ColorScheme::unknown},
        {wrap(QVariant::fromValue(7u)), ColorScheme::unknown},
        {QVariant(), ColorScheme::unknown},
    };
    for (const auto& c : portal) EXPECT_EQ(colorSchemeFromPortal(c.value), c.expected);

    // The text is taken as the command prints it, with single quotes and perhaps a newline.
    // 'default' states no preference, so it gives unknown and not light.
    EXPECT_EQ(colorSchemeFromGnome("'prefer-dark'\n"), ColorScheme::dark);
    EXPECT_EQ(colorSchemeFromGnome("'prefer-light'"), ColorScheme::light);
    EXPECT_EQ(colorSchemeFromGnome("'default'"), ColorScheme::unknown);
    EXPECT_EQ(colorSchemeFromGnome(""), ColorScheme::unknown);

    // Here the theme's name is the only hint: a dark ending in either case means dark, and any
    // other name, as with Greybird, means light. Empty text is no name at all and stays unknown.
    EXPECT_EQ(colorSchemeFromXfceTheme("Greybird-dark\n"), ColorScheme::dark);
    EXPECT_EQ(colorSchemeFromXfceTheme("Adwaita-Dark"), ColorScheme::dark);
    EXPECT_EQ(colorSchemeFromXfceTheme("Greybird\n"), ColorScheme::light);
    EXPECT_EQ(colorSchemeFromXfceTheme(""), ColorScheme::unknown);
    // An error message is not a theme name, so text of more than one line is refused even though
    // it ends in Dark.
    EXPECT_EQ(colorSchemeFromXfceTheme("Property does not exist\nDark"), ColorScheme::unknown);

    struct Kde {
        const char* text;
        ColorScheme expected;
    };
    // A scheme name that tells nothing, such as Custom, leaves the decision to the window
    // background: 32,35,38 is dark and 239,240,241 light. A malformed colour gives unknown, and so
    // does a background found only under another section, here Colors:View.
    const Kde kde[] = {
        {"[General]\nColorScheme=BreezeDark\n", ColorScheme::dark},
        {"[General]\nColorScheme=BreezeLight\n", ColorScheme::light},
        {"[Colors:Window]\nBackgroundNormal=32,35,38\n[General]\nColorScheme=Custom\n",
         ColorScheme::dark},
        {"[Colors:Window]\nBackgroundNormal=239,240,241\n", ColorScheme::light},
        {"[Colors:Window]\nBackgroundNormal=300,x\n", ColorScheme::unknown},
        {"[Colors:View]\nBackgroundNormal=0,0,0\n", ColorScheme::unknown},
        {"", ColorScheme::unknown},
    };
    for (const auto& c : kde) EXPECT_EQ(colorSchemeFromKdeGlobals(c.text), c.expected) << c.text;
}

// The order of precedence is scanning, then safe rows, then rows to review. The count belongs to
// the badge's own tier, not to the total: 2 safe and 3 to review give a red 2, not a 5.
TEST(TrayIconState, FirstMatchingRowWins) {
    struct Case {
        bool scanning;
        int safe, review;
        S expected;
    };
    const Case cases[] = {
        {false, 0, 0, {S::Symbol::cpu, S::Badge::none, 0}},
        {false, 2, 3, {S::Symbol::cpuFill, S::Badge::red, 2}},
        {false, 0, 5, {S::Symbol::cpuFill, S::Badge::yellow, 5}},
        {true, 2, 3, {S::Symbol::scanning, S::Badge::none, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trayIconState(c.scanning, strays(c.safe, c.review)), c.expected)
            << c.scanning << " " << c.safe << " " << c.review;
    }
}

// One tracker runs through all the steps, so each result depends on the total the earlier steps
// left behind. Reordering or removing a step changes what the later ones prove.
TEST(TrayIconTracker, PulsesOnlyWhenTheTotalGrows) {
    TrayIconTracker tracker;
    struct Step {
        bool shown, scanning;
        int safe, review;
        bool pulse;
    };
    // The remembered total goes 0, 5, 5, 6, 4, 4. It follows drops too, so growth is measured from
    // the latest total and not from the highest. With the popover open the 7 rows leave it at 4,
    // and the same 7 rows pulse once it is closed because 7 is above 4.
    const Step steps[] = {
        {false, false, 0, 0, false},                               // launch with nothing
        {false, false, 2, 3, true},                                // 5 above 0
        {false, false, 0, 5, false},                               // same total, other mix
        {false, false, 0, 6, true},  {false, false, 0, 4, false},  // a drop
        {false, true, 0, 4, false},                                // scanning: new icon, same total
        {true, false, 3, 4, false},  // popover open: no pulse, total not taken
        {false, false, 3, 4, true},  // closing applies the growth
    };
    for (const auto& s : steps) {
        const auto update = tracker.update(s.shown, s.scanning, strays(s.safe, s.review));
        // After the launch step, each step either changes the icon's state or pulses, so an update
        // must come back every time. The assertion also guards the dereference that follows.
        ASSERT_TRUE(update.has_value());
        EXPECT_EQ(update->pulse, s.pulse) << s.safe << "+" << s.review;
    }
}

// Each picture is searched for both badge colours, so a swapped pair fails as surely as a missing
// badge does.
TEST(TrayIconRendering, BadgeUsesTheDesktopsRedOrYellow) {
    for (DesktopFamily desktop : {DesktopFamily::gnome, DesktopFamily::kde}) {
        const TrayIconStyle style{true, desktop};
        const QColor red = badgeColor(S::Badge::red, desktop);
        const QColor yellow = badgeColor(S::Badge::yellow, desktop);
        const QImage safe =
            renderTrayIcon({S::Symbol::cpuFill, S::Badge::red, 3}, 32, style).toImage();
        const QImage review =
            renderTrayIcon({S::Symbol::cpuFill, S::Badge::yellow, 3}, 32, style).toImage();
        const QImage plain =
            renderTrayIcon({S::Symbol::cpu, S::Badge::none, 0}, 32, style).toImage();
        EXPECT_GT(pixelsNear(safe, red), 40);
        EXPECT_EQ(pixelsNear(safe, yellow), 0);
        EXPECT_GT(pixelsNear(review, yellow), 40);
        EXPECT_EQ(pixelsNear(review, red), 0);
        // Neither count can be negative, so a sum of 0 means that neither colour appears.
        EXPECT_EQ(pixelsNear(plain, red) + pixelsNear(plain, yellow), 0);
    }
    EXPECT_EQ(badgeText(7), "7");
    EXPECT_EQ(badgeText(99), "99");
    // Counts above 99 are capped at 99+. At 16 px the text keeps to two characters, so 100 becomes
    // 9+ there while 99 still fits in full.
    EXPECT_EQ(badgeText(100), "99+");
    EXPECT_EQ(badgeText(100, 22), "99+");
    EXPECT_EQ(badgeText(100, 16), "9+");
    EXPECT_EQ(badgeText(99, 16), "99");
}

TEST(TrayIconRendering, StatesLookDistinctAndFollowThePanel) {
    const TrayIconStyle light{true, DesktopFamily::other};
    const QImage cpu = renderTrayIcon({S::Symbol::cpu, S::Badge::none, 0}, 24, light).toImage();
    const QImage fill =
        renderTrayIcon({S::Symbol::cpuFill, S::Badge::none, 0}, 24, light).toImage();
    const QImage scan =
        renderTrayIcon({S::Symbol::scanning, S::Badge::none, 0}, 24, light).toImage();
    // QImage compares the pixels, so these checks fail if two states are drawn alike.
    EXPECT_NE(cpu, fill);
    EXPECT_NE(cpu, scan);
    EXPECT_NE(fill, scan);
    // Something was drawn, in the light foreground.
    EXPECT_GT(pixelsNear(cpu, QColor(0xf6, 0xf5, 0xf4)), 20);
    const QImage dark =
        renderTrayIcon({S::Symbol::cpu, S::Badge::none, 0}, 24, {false, DesktopFamily::other})
            .toImage();
    EXPECT_GT(pixelsNear(dark, QColor(0x24, 0x1f, 0x31)), 20);
    // The pulse fades the whole icon.
    const QImage faded =
        renderTrayIcon({S::Symbol::cpu, S::Badge::none, 0}, 24, light, 0.25).toImage();
    // At an opacity of 0.25 a fully opaque pixel ends at about 255 * 0.25 = 64. The limit of 70
    // leaves room for rounding but would catch any part drawn without the fade.
    int maxAlpha = 0;
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 24; ++x) maxAlpha = std::max(maxAlpha, qAlpha(faded.pixel(x, y)));
    }
    EXPECT_LE(maxAlpha, 70);

    // Without a scheme argument GNOME still gets the light icon even for white, while KDE goes by
    // the colour it is given.
    EXPECT_TRUE(panelWantsLightIcon(DesktopFamily::gnome, Qt::white));
    EXPECT_FALSE(panelWantsLightIcon(DesktopFamily::kde, Qt::white));
    EXPECT_TRUE(panelWantsLightIcon(DesktopFamily::kde, QColor(0x30, 0x30, 0x30)));
    // The desktop's name may be a colon-separated list, so GNOME has to be found as one entry and
    // not only as the whole text.
    EXPECT_EQ(desktopFamily("ubuntu:GNOME"), DesktopFamily::gnome);
    EXPECT_EQ(desktopFamily("KDE"), DesktopFamily::kde);
    EXPECT_EQ(desktopFamily("XFCE"), DesktopFamily::other);
}

// A tray controller wired to a real popover over the fake world. The order of the members matters:
// the popover is built from the world's context and the tray from both, and destruction runs the
// other way, so the tray goes before what it refers to.
class TrayControllerTest : public ::testing::Test {
  protected:
    apptest::AppWorld w;
    PopoverWindow popover{w.context};
    TrayController tray{w.context, popover};
    bool reduced = false;
    void SetUp() override {
        // The probe replaces the desktop's own setting, so results do not depend on the machine.
        // It captures this and reads the flag when called, which lets a test switch it after
        // SetUp.
        tray.setReducedMotionProbe([this] { return reduced; });
    }
};

TEST_F(TrayControllerTest, FollowsTheEngineAndPulsesOnGrowth) {
    // The extra parentheses around S{...} are needed: the preprocessor does not treat braces as
    // grouping and would split the macro's arguments at the commas inside.
    EXPECT_EQ(tray.shownState(), (S{S::Symbol::cpu, S::Badge::none, 0}));
    EXPECT_EQ(tray.pulseCount(), 0);
    EXPECT_EQ(tray.trayIcon()->toolTip(), "Vorlent");

    w.publish(strays(2, 3));
    EXPECT_EQ(tray.shownState(), (S{S::Symbol::cpuFill, S::Badge::red, 2}));
    EXPECT_EQ(tray.pulseCount(), 1);
    EXPECT_TRUE(tray.isPulsing());

    // Five rows as before, but none of them safe: badge and count change while the pulse count
    // stays at 1, because only a larger total pulses.
    w.publish(strays(0, 5));
    EXPECT_EQ(tray.shownState(), (S{S::Symbol::cpuFill, S::Badge::yellow, 5}));
    EXPECT_EQ(tray.pulseCount(), 1);

    // While a scan is in flight the icon shows the arrows.
    w.engine->scanCycle().scan();
    // The events are handled before the world settles, so the icon is read while the scan is still
    // pending. After settling the arrows would already be gone.
    apptest::AppWorld::processEvents();
    EXPECT_EQ(tray.shownState().symbol, S::Symbol::scanning);
    w.world.settle();
    apptest::AppWorld::processEvents();
    EXPECT_EQ(tray.shownState().symbol, S::Symbol::cpuFill);
}

TEST_F(TrayControllerTest, CountFollowsTheRowsWhileThePopoverIsShownAndPulsesOnClose) {
    popover.showAt(QRect(100, 0, 24, 24));
    apptest::AppWorld::processEvents();
    // The scan the popover starts on opening does not turn the icon into the arrows.
    EXPECT_EQ(tray.shownState(), (S{S::Symbol::cpu, S::Badge::none, 0}));
    // The scan begun by opening is finished first, so that the rows published next are the ones
    // the icon counts.
    w.world.settle();
    apptest::AppWorld::processEvents();
    ASSERT_TRUE(popover.isVisible());
    w.publish(strays(1, 1));
    EXPECT_EQ(tray.shownState(), (S{S::Symbol::cpuFill, S::Badge::red, 1}));
    // The total rose from 0 to 2, yet nothing pulses while the popover is open. The growth is held
    // back and shows up as the one pulse after hiding, with the badge unchanged.
    EXPECT_EQ(tray.pulseCount(), 0);

    popover.hide();
    apptest::AppWorld::processEvents();
    EXPECT_EQ(tray.shownState(), (S{S::Symbol::cpuFill, S::Badge::red, 1}));
    EXPECT_EQ(tray.pulseCount(), 1);
}

TEST_F(TrayControllerTest, ReducedMotionChangesTheIconWithoutFading) {
    // Must be set before publishing, since going from 0 to 3 rows would otherwise start a pulse.
    // The badge has to appear all the same.
    reduced = true;
    w.publish(strays(3, 0));
    EXPECT_EQ(tray.shownState(), (S{S::Symbol::cpuFill, S::Badge::red, 3}));
    EXPECT_FALSE(tray.isPulsing());
}

TEST_F(TrayControllerTest, MenuOpensThePopoverAndCleansWhatItCounted) {
    QMenu* menu = tray.menu();
    QStringList titles;
    for (QAction* action : menu->actions())
        titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
    // With nothing to clean the entry stays in the menu, disabled and with the reason in its text,
    // so the menu keeps its layout.
    EXPECT_EQ(titles, (QStringList{"Open Vorlent", "Scan Now",
                                   "Clean Safe Strays (0) — nothing is safe to clean", "Settings…",
                                   "-", "Quit Vorlent"}));
    EXPECT_EQ(menu->defaultAction(), menu->actions().front());
    // Found by object name, because its text changes with the count. The same pointer is used to
    // the end of the test, so the controller has to update this action and not replace it.
    auto* clean = menu->findChild<QAction*>("clean");
    ASSERT_NE(clean, nullptr);
    EXPECT_FALSE(clean->isEnabled());

    w.publish(strays(2, 1));
    // Only the two easy rows count; the moderate one is never cleaned from the menu.
    EXPECT_EQ(clean->text(), "Clean Safe Strays (2)");
    ASSERT_TRUE(clean->isEnabled());
    // A protected row is left alone.
    w.publish({makeItem(100, ProcessKind::vite, RiskTier::easy),
               makeItem(101, ProcessKind::vite, RiskTier::easy)},
              {{100, ProcessCwd{"api", "~/api", std::string("~/api")}},
               {101, ProcessCwd{"web", "~/web/src", std::string("~/web")}}});
    EXPECT_EQ(clean->text(), "Clean Safe Strays (2)");
    // Changing the list makes the earlier check of the rows out of date. Until the new one is done
    // every row counts as protected, so the number drops to 0 first and a clean in between cannot
    // end a process the user has just protected.
    w.engine->settings().setProtectedProjects({"~/web"});
    apptest::AppWorld::processEvents();
    EXPECT_TRUE(clean->text().startsWith("Clean Safe Strays (0)"))
        << "not yet checked against the new list: protected";
    w.world.settle();  // the check of the rows against it runs on a pool
    apptest::AppWorld::processEvents();
    // PID 101 runs in ~/web/src, below the protected ~/web, and drops out; PID 100 in ~/api
    // remains. The kill list checked next must match this number.
    EXPECT_EQ(clean->text().toStdString(), "Clean Safe Strays (1)");
    clean->trigger();
    w.world.settle();
    EXPECT_EQ(w.world.killed, std::vector<Pid>{100});

    menu->findChild<QAction*>("settings")->trigger();
    EXPECT_EQ(w.settingsShown, 1);
    menu->findChild<QAction*>("open")->trigger();
    apptest::AppWorld::processEvents();
    EXPECT_TRUE(popover.isVisible());
}

TEST_F(TrayControllerTest, MenuCleanThatLeavesSomeRunningSaysWhyInANotification) {
    QStringList notices;
    // The hook is replaced after the tray was built, so this works only because the controller
    // reaches the context's current function when it has something to report.
    w.context.notify = [&](const QString& title, const QString& body) {
        notices << title + " | " + body;
    };
    w.publish({makeItem(100, ProcessKind::vite, RiskTier::easy),
               makeItem(101, ProcessKind::vite, RiskTier::easy)});
    // Only PID 101 is set to survive. PID 100 ends as usual, which gives the 1 of 2 in the title,
    // and the reason set here has to reach the body of the notice.
    w.world.killOutcomes[101] = Kill::KillOutcome::notKilled;
    w.world.killReasons[101] = "PID 101 now runs vim";
    auto* clean = tray.menu()->findChild<QAction*>("clean");
    ASSERT_TRUE(clean->isEnabled());
    clean->trigger();
    w.world.settle();
    apptest::AppWorld::processEvents();
    // Exactly one notice for the whole clean, not one for each process. Stopping here on a
    // mismatch also protects the indexing below.
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0].startsWith("Cleaned 1 of 2 | ")) << notices[0].toStdString();
    EXPECT_TRUE(notices[0].contains("1 process did not end")) << notices[0].toStdString();
    EXPECT_TRUE(notices[0].contains("PID 101 now runs vim")) << notices[0].toStdString();

    // A clean that ended everything it was given says nothing more than the icon does.
    notices.clear();
    // A new PID, because the outcome set for 101 is still in place and would make this clean fail
    // as well.
    w.publish({makeItem(102, ProcessKind::vite, RiskTier::easy)});
    clean->trigger();
    w.world.settle();
    apptest::AppWorld::processEvents();
    EXPECT_TRUE(notices.isEmpty());
}
