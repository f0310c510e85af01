#include "Autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "vorlent/Paths.h"

namespace vorlent::app::Autostart {

QString entryPath() {
    const QString config = QString::fromStdString(Paths::configHome().string());
    return config + QStringLiteral("/autostart/vorlent-tray.desktop");
}

bool entryTextEnabled(const QString& text) {
    bool inMainGroup = false;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) continue;
        if (line.left(eq).trimmed() == QLatin1String("Hidden") &&
            line.mid(eq + 1).trimmed() == QLatin1String("true"))
            return false;
    }
    return true;
}

bool isEnabled() {
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly)) return false;
    return entryTextEnabled(QString::fromUtf8(file.readAll()));
}

QString entryText() {
    // The entry the package installs, compiled in: it starts whichever vorlent-tray is on the
    // search path (TryExec skips it when there is none), never the path of one build or clone,
    // which would go stale when that copy moves or is removed.
    QFile packaged(QStringLiteral(":/autostart/vorlent-tray.desktop"));
    if (packaged.open(QIODevice::ReadOnly)) return QString::fromUtf8(packaged.readAll());
    return QStringLiteral(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.4\n"
        "Name=Vorlent\n"
        "Comment=Find and safely end stray dev servers, test runners and MCP servers\n"
        "Icon=vorlent\n"
        "Exec=vorlent-tray\n"
        "TryExec=vorlent-tray\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "X-GNOME-Autostart-enabled=true\n");
}

void setEnabled(bool enabled) {
    const QString path = entryPath();
    if (!enabled) {
        QFile::remove(path);
        return;
    }
    // Written whole every time, so an entry an older version wrote (with its own Exec line)
    // becomes the packaged one.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(entryText().toUtf8());
    file.commit();
}

}  // namespace vorlent::app::Autostart
