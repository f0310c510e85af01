/*
 * Works out whether the desktop prefers a dark or a light look and announces it through changed().
 * start() asks the desktop portal first, without blocking; if no usable answer comes, askDesktop()
 * reads the running desktop's own setting, from KDE's kdeglobals file or from the output of
 * gsettings or xfconf-query. The free functions turn each raw answer into a ColorScheme, with
 * unknown for what they cannot read. Results meet in settle(), which emits only the first one and
 * real changes. Later portal signals go straight to settle(), while later desktop signals cause a
 * new askDesktop().
 */
#include "ColorScheme.h"

#include <QColor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include "DesktopActions.h"
#include "TrayIcon.h"

namespace vorlent::app {

namespace {
constexpr auto portalService = "org.freedesktop.portal.Desktop";
constexpr auto portalPath = "/org/freedesktop/portal/desktop";
constexpr auto portalInterface = "org.freedesktop.portal.Settings";
constexpr auto appearance = "org.freedesktop.appearance";
constexpr auto schemeKey = "color-scheme";
constexpr qint64 kdeGlobalsCap = 512 * 1024;
}  // namespace

ColorScheme colorSchemeFromPortal(const QVariant& value) {
    QVariant v = value;
    // At most two wrappings (Read wraps the value once more than ReadOne).
    for (int i = 0; i < 3 && v.canConvert<QDBusVariant>() &&
                    v.metaType() == QMetaType::fromType<QDBusVariant>();
         ++i)
        v = v.value<QDBusVariant>().variant();
    // The type is checked because toUInt() would also convert text: a string "1" must give
    // unknown, not dark. A variant holding a variant holding uint 1 is unwrapped in two passes and
    // gives dark; 0 gives unknown.
    if (v.metaType() != QMetaType::fromType<uint>() && v.metaType() != QMetaType::fromType<int>())
        return ColorScheme::unknown;
    switch (v.toUInt()) {
        case 1:
            return ColorScheme::dark;
        case 2:
            return ColorScheme::light;
        default:
            return ColorScheme::unknown;
    }
}

ColorScheme colorSchemeFromGnome(const QByteArray& output) {
    const QByteArray value = output.trimmed();
    // gsettings prints strings in single quotes, so the quotes belong to the comparison. Other
    // values, such as 'default', and empty output give unknown.
    if (value == "'prefer-dark'") return ColorScheme::dark;
    if (value == "'prefer-light'") return ColorScheme::light;
    return ColorScheme::unknown;
}

ColorScheme colorSchemeFromXfceTheme(const QByteArray& output) {
    const QByteArray name = output.trimmed();
    // One line of printable text, or it is not the theme's name.
    if (name.isEmpty() || name.size() > 128 || name.contains('\n')) return ColorScheme::unknown;
    // Without the cast, bytes of UTF-8 names from 0x80 up would be negative where char is signed,
    // and would pass for control characters.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20) return ColorScheme::unknown;
    // A theme name is only a hint: "Adwaita-dark" gives dark, and any accepted name without "dark"
    // in it counts as light.
    return name.toLower().contains("dark") ? ColorScheme::dark : ColorScheme::light;
}

// The window background outranks the scheme's name wherever the two stand in the file, because it
// is the colour really shown. With BackgroundNormal=35,38,41 the lightness is (41 + 35) / 2 / 255,
// about 0.15, so the result is dark even if the name says light. If a key occurs twice, the last
// usable value wins.
ColorScheme colorSchemeFromKdeGlobals(const QByteArray& text) {
    QByteArray group;
    std::optional<ColorScheme> byBackground;
    std::optional<ColorScheme> byName;
    for (const QByteArray& raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[') && line.endsWith(']')) {
            group = line.mid(1, line.size() - 2);
            continue;
        }
        const int eq = line.indexOf('=');
        // Skips lines without an equals sign and lines with nothing before it.
        if (eq <= 0) continue;
        const QByteArray key = line.left(eq).trimmed();
        const QByteArray value = line.mid(eq + 1).trimmed();
        if (group == "Colors:Window" && key == "BackgroundNormal") {
            const QList<QByteArray> parts = value.split(',');
            // Parts after the third are ignored, so a trailing alpha value does no harm. A
            // malformed colour skips the line and leaves an earlier good one standing.
            if (parts.size() < 3) continue;
            int rgb[3];
            bool ok = true;
            for (int i = 0; i < 3 && ok; ++i) {
                rgb[i] = parts[i].trimmed().toInt(&ok);
                ok = ok && rgb[i] >= 0 && rgb[i] <= 255;
            }
            if (!ok) continue;
            byBackground = QColor(rgb[0], rgb[1], rgb[2]).lightnessF() < 0.5 ? ColorScheme::dark
                                                                             : ColorScheme::light;
        } else if (group == "General" && key == "ColorScheme" && !value.isEmpty()) {
            byName = value.toLower().contains("dark") ? ColorScheme::dark : ColorScheme::light;
        }
    }
    if (byBackground) return *byBackground;
    if (byName) return *byName;
    return ColorScheme::unknown;
}

ColorScheme kdeColorScheme() {
    const QString path =
        QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
            .filePath(QStringLiteral("kdeglobals"));
    const QFileInfo info(path);
    // isFile() follows links, hence the separate test that turns a symbolic link away. The read
    // below is capped again because the file can grow after its size was checked.
    if (!info.isFile() || info.isSymLink() || info.size() > kdeGlobalsCap)
        return ColorScheme::unknown;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return ColorScheme::unknown;
    return colorSchemeFromKdeGlobals(file.read(kdeGlobalsCap));
}

ColorSchemeWatcher::ColorSchemeWatcher(QObject* parent, int deadlineMs)
    : QObject(parent), deadlineMs_(deadlineMs) {}

void ColorSchemeWatcher::start() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // Without a bus the answer can come before start() returns, for example from the KDE file,
        // so receivers should connect to changed() before calling start().
        askDesktop();
        return;
    }
    // Subscribing before asking means a change made while the question is under way is not missed.
    bus.connect(QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
                QString::fromLatin1(portalInterface), QStringLiteral("SettingChanged"), this,
                SLOT(onPortalSettingChanged(QString, QString, QDBusVariant)));
    askPortal(true);
}

void ColorSchemeWatcher::askPortal(bool readOne) {
    auto message = QDBusMessage::createMethodCall(
        QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
        QString::fromLatin1(portalInterface),
        readOne ? QStringLiteral("ReadOne") : QStringLiteral("Read"));
    message << QString::fromLatin1(appearance) << QString::fromLatin1(schemeKey);
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(message, deadlineMs_), this);
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this,
        [this, readOne](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            const QDBusMessage reply = w->reply();
            // A reply without a usable preference goes on to the desktop's own setting, as does an
            // error or a timeout. Only an unknown ReadOne method leads to a second portal call,
            // and readOne is false on that one, so it cannot repeat.
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                const ColorScheme scheme = colorSchemeFromPortal(reply.arguments().first());
                if (scheme != ColorScheme::unknown) {
                    settle(scheme);
                    return;
                }
            } else if (readOne && reply.errorName() ==
                                      QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
                askPortal(false);  // a portal older than ReadOne
                return;
            }
            askDesktop();
        });
}

void ColorSchemeWatcher::askDesktop() {
    // This runs again after every desktop change, so the watches are set up only the first time;
    // otherwise they would pile up.
    if (!watchingDesktop_) watchDesktop();
    const QString current = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    const DesktopFamily desktop = desktopFamily(current);
    if (desktop == DesktopFamily::kde) {
        settle(kdeColorScheme());
        return;
    }
    if (desktop == DesktopFamily::gnome) {
        askTool(systemTool(QStringLiteral("gsettings")),
                {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"),
                 QStringLiteral("color-scheme")},
                colorSchemeFromGnome);
        return;
    }
    // The variable is a colon-separated list, so whole entries are compared.
    if (current.split(QLatin1Char(':')).contains(QStringLiteral("XFCE"), Qt::CaseInsensitive)) {
        askTool(systemTool(QStringLiteral("xfconf-query")),
                {QStringLiteral("-c"), QStringLiteral("xsettings"), QStringLiteral("-p"),
                 QStringLiteral("/Net/ThemeName")},
                colorSchemeFromXfceTheme);
        return;
    }
    settle(ColorScheme::unknown);
}

void ColorSchemeWatcher::askTool(const QString& tool, const QStringList& arguments,
                                 ColorScheme (*parse)(const QByteArray&)) {
    if (tool.isEmpty()) {
        settle(ColorScheme::unknown);
        return;
    }
    auto* process = new QProcess(this);
    // With empty input the tool cannot sit waiting for something to be typed.
    process->setStandardInputFile(QProcess::nullDevice());
    auto finish = [this, process, parse](bool ok) {
        // The exit, an error and the deadline can each call this, and kill() below can set off
        // further signals. The first call wins, so "done" must be set before the kill.
        if (process->property("done").toBool()) return;
        process->setProperty("done", true);
        // A failed run passes empty output, which both parsers turn into unknown. The cut at 256
        // bytes is above the 128 the Xfce parser accepts, so an overlong name is still rejected,
        // not shortened into a valid one.
        const QByteArray out = ok ? process->read(256) : QByteArray();
        if (process->state() != QProcess::NotRunning) process->kill();
        process->deleteLater();
        settle(parse(out));
    };
    connect(process, &QProcess::finished, this, [finish](int code, QProcess::ExitStatus status) {
        finish(status == QProcess::NormalExit && code == 0);
    });
    connect(process, &QProcess::errorOccurred, this,
            [finish](QProcess::ProcessError) { finish(false); });
    // The process is the timer's context, so once it is deleted the deadline no longer fires.
    QTimer::singleShot(deadlineMs_, process, [finish] { finish(false); });
    // Started last, so that a failure to start already finds its handler connected.
    process->start(tool, arguments);
}

void ColorSchemeWatcher::watchDesktop() {
    // The portal, where there is one, reports its own changes; without it, each desktop's
    // own store says when its setting changed, and the desktop is asked again.
    watchingDesktop_ = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // The empty service name accepts the signal from any sender, leaving path, interface and
        // member to select it.
        bus.connect(QString(), QStringLiteral("/ca/desrt/dconf/Writer/user"),
                    QStringLiteral("ca.desrt.dconf.Writer"), QStringLiteral("Notify"), this,
                    SLOT(onDesktopSettingChanged()));
        bus.connect(QStringLiteral("org.xfce.Xfconf"), QStringLiteral("/org/xfce/Xfconf"),
                    QStringLiteral("org.xfce.Xfconf"), QStringLiteral("PropertyChanged"), this,
                    SLOT(onDesktopSettingChanged()));
    }
    if (desktopFamily(qEnvironmentVariable("XDG_CURRENT_DESKTOP")) == DesktopFamily::kde) {
        // KDE replaces the file when it writes it: watch the folder.
        auto* watcher = new QFileSystemWatcher(this);
        watcher->addPath(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
        connect(watcher, &QFileSystemWatcher::directoryChanged, this,
                &ColorSchemeWatcher::onDesktopSettingChanged);
    }
}

void ColorSchemeWatcher::onDesktopSettingChanged() {
    // Many changes come in bursts (a theme switch writes several keys): ask once for them.
    if (askPending_) return;
    askPending_ = true;
    // The wait runs from the first change and is not extended: changes at 0, 100 and 200 ms give
    // one question at 250 ms, and one at 300 ms starts a new wait.
    QTimer::singleShot(250, this, [this] {
        askPending_ = false;
        askDesktop();
    });
}

void ColorSchemeWatcher::settle(ColorScheme scheme) {
    // reported_ lets the first result out even if it equals the value current_ began with, so
    // listeners hear about unknown too.
    if (reported_ && scheme == current_) return;
    reported_ = true;
    current_ = scheme;
    Q_EMIT changed(scheme);
}

void ColorSchemeWatcher::onPortalSettingChanged(const QString& group, const QString& key,
                                                const QDBusVariant& value) {
    // The portal sends this signal for its other settings as well.
    if (group != QLatin1String(appearance) || key != QLatin1String(schemeKey)) return;
    // Wrapped again so that the parser used for replies can unwrap it.
    settle(colorSchemeFromPortal(QVariant::fromValue(value)));
}

}  // namespace vorlent::app
