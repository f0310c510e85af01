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

namespace {
// Desktop-entry Exec quoting: arguments with spaces or specials go in double quotes, with
// backslash escapes for the characters that stay special inside them.
QString quoteExec(const QString& path) {
    static const QString specials = QStringLiteral(" \t\"'\\><~|&;$*?#()`");
    bool needs = false;
    for (QChar c : path) needs = needs || specials.contains(c);
    if (!needs) return path;
    QString out = QStringLiteral("\"");
    for (QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += c;
    }
    out += QLatin1Char('"');
    // A literal backslash in a desktop entry value is itself escaped once more.
    out.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    return out;
}
}  // namespace

QString entryText(const QString& executable) {
    return QStringLiteral(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Version=1.4\n"
               "Name=Vorlent\n"
               "Comment=Find and safely end stray dev servers, test runners and MCP servers\n"
               "Icon=vorlent\n"
               "Exec=%1\n"
               "Terminal=false\n"
               "NoDisplay=true\n"
               "X-GNOME-Autostart-enabled=true\n")
        .arg(quoteExec(executable));
}

void setEnabled(bool enabled, const QString& executable) {
    const QString path = entryPath();
    if (!enabled) {
        QFile::remove(path);
        return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(entryText(executable).toUtf8());
    file.commit();
}

}  // namespace vorlent::app::Autostart
