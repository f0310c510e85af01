#pragma once
// The desktop's colour scheme (light or dark), which is what decides how the tray's panel
// looks: the freedesktop appearance setting through the Settings portal, GNOME's
// color-scheme key, KDE's colour scheme, XFCE's theme name. Each source is asked with a deadline
// and read as outside input; an answer that does not parse counts as "not known".

#include <QByteArray>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>

namespace vorlent::app {

enum class ColorScheme { unknown, light, dark };

// org.freedesktop.appearance color-scheme as the portal returns it (ReadOne: a variant
// holding a uint32; the older Read: one more variant around it): 1 dark, 2 light, else
// unknown.
ColorScheme colorSchemeFromPortal(const QVariant& value);
// `gsettings get org.gnome.desktop.interface color-scheme` output: 'prefer-dark', 'prefer-light'
// ('default' is not known: GNOME's top bar is dark whatever the setting).
ColorScheme colorSchemeFromGnome(const QByteArray& output);
// `xfconf-query -c xsettings -p /Net/ThemeName` output: a theme named "…dark…" (Adwaita-dark,
// Greybird-dark) is dark, any other name light.
ColorScheme colorSchemeFromXfceTheme(const QByteArray& output);
// kdeglobals: the window background of [Colors:Window], else the name in [General]
// ColorScheme ("… Dark").
ColorScheme colorSchemeFromKdeGlobals(const QByteArray& text);
// Reads $XDG_CONFIG_HOME/kdeglobals (a regular file, at most 512 KiB).
ColorScheme kdeColorScheme();

// Asks the sources in turn (portal, then GNOME, KDE or XFCE by desktop), each within `deadlineMs`,
// and reports the first known answer, or unknown, once, on the main thread. Later changes are
// reported too: the portal's, or, without it, those of GNOME's, XFCE's or KDE's own store.
class ColorSchemeWatcher : public QObject {
    Q_OBJECT
  public:
    explicit ColorSchemeWatcher(QObject* parent = nullptr, int deadlineMs = 1500);
    void start();
    ColorScheme current() const { return current_; }

  Q_SIGNALS:
    void changed(ColorScheme scheme);

  private Q_SLOTS:
    void onPortalSettingChanged(const QString& group, const QString& key,
                                const QDBusVariant& value);
    void onDesktopSettingChanged();

  private:
    void askPortal(bool readOne);
    void askDesktop();
    void watchDesktop();
    // Runs `tool` (empty: not installed) within the deadline and settles on what `parse`
    // makes of its first 256 bytes of output.
    void askTool(const QString& tool, const QStringList& arguments,
                 ColorScheme (*parse)(const QByteArray&));
    void settle(ColorScheme scheme);
    int deadlineMs_;
    ColorScheme current_ = ColorScheme::unknown;
    bool reported_ = false;
    bool watchingDesktop_ = false;
    bool askPending_ = false;
};

}  // namespace vorlent::app
