#pragma once
// The app's own windows (popover, settings, menus) in the desktop's colour scheme. Many
// platform themes do not follow the desktop's dark setting (plain X11, XFCE without a Qt
// theme, GNOME's color-scheme key), so the app applies a light or dark palette of its own
// whenever the palette it was given disagrees with the scheme, and restores the given one
// when they agree again.

#include <QObject>
#include <QPalette>
#include <functional>
#include <optional>

#include "ColorScheme.h"

namespace vorlent::app {

// The palette the app uses for `dark` when the platform's does not match.
QPalette schemePalette(bool dark);
// The palette to apply: `given` (the platform's) when the scheme is not known or `given`
// already has the scheme's brightness, else schemePalette.
QPalette paletteForScheme(ColorScheme scheme, const QPalette& given);

class Theme : public QObject {
    Q_OBJECT
  public:
    static Theme& instance();
    // Applies the scheme's palette to the whole application; emits changed when it did.
    void apply(ColorScheme scheme);

  Q_SIGNALS:
    // After the application's palette changed: widgets that set colours of their own from the
    // palette (dimmed labels, borders, icons) set them again.
    void changed();

  private:
    Theme() = default;
    std::optional<QPalette> given_;
};

// Runs `restyle` now and after every change of the application's palette, for as long as
// `context` lives.
void followPalette(QObject* context, std::function<void()> restyle);

}  // namespace vorlent::app
