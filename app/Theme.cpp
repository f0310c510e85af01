/*
 * Chooses between the palette the platform gave and a built-in light or dark one, and tells
 * widgets when the application's palette changes. Theme::apply remembers the platform's palette,
 * asks paletteForScheme which to use and installs it only if it differs from the current one. The
 * changed signal then reaches the callbacks registered through followPalette, which set their
 * derived colours again.
 */
#include "Theme.h"

#include <QApplication>

#include "Style.h"

namespace vorlent::app {

namespace {
// colors() fills this by position, so the order of the fields must match both of its lists;
// swapping two would compile and mix up the roles.
struct Colors {
    QColor window, text, base, alternate, button, highlight, highlightedText, placeholder, disabled,
        light, midlight, mid, dark, shadow, link;
};

// Close to the desktops' own defaults (Adwaita and Breeze), so the popover looks at home.
Colors colors(bool dark) {
    if (dark)
        return {QColor(0x2d, 0x2d, 0x2d), QColor(0xee, 0xee, 0xee), QColor(0x1f, 0x1f, 0x1f),
                QColor(0x28, 0x28, 0x28), QColor(0x3a, 0x3a, 0x3a), QColor(0x35, 0x84, 0xe4),
                QColor(0xff, 0xff, 0xff), QColor(0x9a, 0x9a, 0x9a), QColor(0x80, 0x80, 0x80),
                QColor(0x50, 0x50, 0x50), QColor(0x44, 0x44, 0x44), QColor(0x30, 0x30, 0x30),
                QColor(0x1a, 0x1a, 0x1a), QColor(0x00, 0x00, 0x00), QColor(0x78, 0xae, 0xed)};
    return {QColor(0xf6, 0xf5, 0xf4), QColor(0x1e, 0x1e, 0x1e), QColor(0xff, 0xff, 0xff),
            QColor(0xf4, 0xf4, 0xf4), QColor(0xed, 0xeb, 0xe9), QColor(0x35, 0x84, 0xe4),
            QColor(0xff, 0xff, 0xff), QColor(0x76, 0x76, 0x76), QColor(0x8a, 0x8a, 0x8a),
            QColor(0xff, 0xff, 0xff), QColor(0xe4, 0xe2, 0xe0), QColor(0xb8, 0xb6, 0xb4),
            QColor(0x9a, 0x98, 0x96), QColor(0x60, 0x60, 0x60), QColor(0x1a, 0x5f, 0xb4)};
}
}  // namespace

QPalette schemePalette(bool dark) {
    const Colors c = colors(dark);
    QPalette p;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        // The disabled group differs in its text roles and its highlight: in the dark palette its
        // text is #808080 instead of #eeeeee, and a selection uses the grey `mid` instead of the
        // blue.
        const bool off = group == QPalette::Disabled;
        p.setColor(group, QPalette::Window, c.window);
        p.setColor(group, QPalette::WindowText, off ? c.disabled : c.text);
        p.setColor(group, QPalette::Base, c.base);
        p.setColor(group, QPalette::AlternateBase, c.alternate);
        p.setColor(group, QPalette::Text, off ? c.disabled : c.text);
        p.setColor(group, QPalette::Button, c.button);
        p.setColor(group, QPalette::ButtonText, off ? c.disabled : c.text);
        p.setColor(group, QPalette::BrightText, Qt::white);
        p.setColor(group, QPalette::Highlight, off ? c.mid : c.highlight);
        p.setColor(group, QPalette::HighlightedText, c.highlightedText);
        p.setColor(group, QPalette::PlaceholderText, c.placeholder);
        p.setColor(group, QPalette::ToolTipBase, c.base);
        p.setColor(group, QPalette::ToolTipText, c.text);
        p.setColor(group, QPalette::Light, c.light);
        p.setColor(group, QPalette::Midlight, c.midlight);
        p.setColor(group, QPalette::Mid, c.mid);
        p.setColor(group, QPalette::Dark, c.dark);
        p.setColor(group, QPalette::Shadow, c.shadow);
        p.setColor(group, QPalette::Link, c.link);
        p.setColor(group, QPalette::LinkVisited, c.link);
    }
    return p;
}

QPalette paletteForScheme(ColorScheme scheme, const QPalette& given) {
    if (scheme == ColorScheme::unknown) return given;
    const bool dark = scheme == ColorScheme::dark;
    // Only the window's brightness is compared, so a matching platform palette keeps its own
    // accent and other colours. A given window of #f6f5f4 stays under the light scheme and is
    // replaced under the dark one.
    if (Style::isDark(given) == dark) return given;
    return schemePalette(dark);
}

Theme& Theme::instance() {
    static Theme* theme = new Theme;  // lives as long as the application
    return *theme;
}

void Theme::apply(ColorScheme scheme) {
    // Taken once, before the first setPalette below. Read later, it could be the app's own dark
    // palette, and going back to light would no longer restore the platform's.
    if (!given_) given_ = QApplication::palette();
    const QPalette next = paletteForScheme(scheme, *given_);
    // Applying the same scheme twice ends here, so no widget restyles for nothing.
    if (next == QApplication::palette()) return;
    QApplication::setPalette(next);
    // On a later turn: the widgets take the new palette from events of their own first, and
    // whoever restyles from their palette() must see the new one.
    QMetaObject::invokeMethod(this, &Theme::changed, Qt::QueuedConnection);
}

void followPalette(QObject* context, std::function<void()> restyle) {
    // Runs before the connect, which moves `restyle` away. The connection ends with `context`, so
    // whatever the callback captures must live at least that long. Each call adds another
    // connection.
    restyle();
    QObject::connect(&Theme::instance(), &Theme::changed, context, std::move(restyle));
}

}  // namespace vorlent::app
