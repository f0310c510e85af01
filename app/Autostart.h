#pragma once
// Launch at login: an XDG autostart entry for the user, read back every time it is asked about.

#include <QString>

namespace vorlent::app::Autostart {

// $XDG_CONFIG_HOME/autostart/vorlent-tray.desktop
QString entryPath();
// On only when the entry exists and its [Desktop Entry] group does not say Hidden=true.
bool isEnabled();
// Pure part of isEnabled over the entry's text.
bool entryTextEnabled(const QString& text);
// On: writes the entry (starting `executable`). Off: removes it. Failures are silent; callers
// read isEnabled() again to show the real state.
void setEnabled(bool enabled, const QString& executable);
// The entry written for `executable`.
QString entryText(const QString& executable);

}  // namespace vorlent::app::Autostart
