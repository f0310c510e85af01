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
// On: writes the packaged entry (Exec=vorlent-tray, TryExec=vorlent-tray) in place of
// whatever is there. Off: removes it. Failures are silent; callers read isEnabled() again to
// show the real state.
void setEnabled(bool enabled);
// The entry written: the one the package installs in /usr/share/vorlent.
QString entryText();

}  // namespace vorlent::app::Autostart
