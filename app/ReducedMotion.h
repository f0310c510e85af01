#pragma once
// Whether the desktop asks for reduced motion: GNOME's enable-animations off, or KDE's
// animation speed at "instant" (AnimationDurationFactor 0). Otherwise animate.

#include <QString>
#include <optional>

namespace vorlent::app {

// Pure decision over what the two desktops report (absent: that desktop said nothing).
bool reducedMotion(std::optional<bool> gnomeEnableAnimations,
                   std::optional<double> kdeAnimationFactor);
// gsettings prints "true" / "false" (and nothing when the key or tool is missing).
std::optional<bool> parseGSettingsBool(const QString& output);
// [KDE] AnimationDurationFactor in the given kdeglobals file.
std::optional<double> kdeAnimationFactor(const QString& kdeglobalsPath);

// Reads the live settings: `gsettings get org.gnome.desktop.interface enable-animations`
// (by absolute path, only if installed) and $XDG_CONFIG_HOME/kdeglobals.
bool desktopPrefersReducedMotion();

}  // namespace vorlent::app
