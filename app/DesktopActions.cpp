/*
 * Puts text on the clipboard, shows folders in a file manager and locates system tools. Showing a
 * folder does not block: revealInFileManager sends a D-Bus call, and an error reply leads to
 * openWithFolderHandler, which queries xdg-mime and then starts xdg-open. The call watcher and the
 * query process belong to the application object, so they do not depend on the widget that asked,
 * and both are deleted once answered. Failures go through report() to the caller's callback.
 */
#include "DesktopActions.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QUrl>

namespace vorlent::app {

void copyToClipboard(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

namespace {

using Failed = std::function<void(const QString&)>;

// The callback is optional, and calling an empty std::function would throw.
void report(const Failed& failed, const QString& message) {
    if (failed) failed(message);
}

// No FileManager1 service: open the folder with the desktop's handler for folders. xdg-open
// itself says nothing useful (it may wait for the file manager it starts), so first ask
// xdg-mime, within a deadline, whether a folder handler exists at all.
void openWithFolderHandler(const QUrl& url, const Failed& failed) {
    const QString xdgOpen = systemTool(QStringLiteral("xdg-open"));
    const QString xdgMime = systemTool(QStringLiteral("xdg-mime"));
    const QString noManager =
        QStringLiteral("No file manager is available to show %1.").arg(url.toLocalFile());
    if (xdgOpen.isEmpty() || xdgMime.isEmpty()) {
        report(failed, noManager);
        return;
    }
    auto* query = new QProcess(QCoreApplication::instance());
    query->setProcessChannelMode(QProcess::SeparateChannels);
    query->setStandardInputFile(QProcess::nullDevice());
    // `finish` is copied into three connections; the shared flag lets whichever comes first, exit,
    // error or deadline, shut out the others.
    auto done = std::make_shared<bool>(false);
    auto finish = [query, done, url, xdgOpen, failed, noManager](bool ok) {
        if (*done) return;
        *done = true;
        const QString handler = ok ? QString::fromUtf8(query->read(4096)).trimmed() : QString();
        // Killing the process raises further signals that call `finish` again; the flag, already
        // set, turns them away.
        if (query->state() != QProcess::NotRunning) query->kill();
        query->deleteLater();
        // xdg-mime prints the name of a desktop entry, such as "files.desktop". Empty output means
        // no handler, even with exit code 0.
        if (handler.isEmpty() || !handler.endsWith(QLatin1String(".desktop"))) {
            report(failed, noManager);
            return;
        }
        // Success here means only that xdg-open was started, not that the folder was opened.
        if (!QProcess::startDetached(xdgOpen, {url.toString()}))
            report(failed, QStringLiteral("The file manager could not be started."));
    };
    QObject::connect(query, &QProcess::finished, query,
                     [finish](int code, QProcess::ExitStatus status) {
                         finish(status == QProcess::NormalExit && code == 0);
                     });
    // A process that fails to start reports an error but never `finished`, so this connection is
    // needed too.
    QObject::connect(query, &QProcess::errorOccurred, query,
                     [finish](QProcess::ProcessError) { finish(false); });
    // With `query` as the context, the timer is dropped when the process object is deleted.
    QTimer::singleShot(3000, query, [finish] { finish(false); });
    query->start(xdgMime, {QStringLiteral("query"), QStringLiteral("default"),
                           QStringLiteral("inode/directory")});
}

}  // namespace

void revealInFileManager(const QString& folder, Failed failed) {
    const QFileInfo info(folder);
    // This also turns away a path that exists but is not a folder.
    if (!info.isDir()) {
        report(failed, QStringLiteral("%1 is no longer there.").arg(folder));
        return;
    }
    const QUrl url = QUrl::fromLocalFile(folder);
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                  QStringLiteral("/org/freedesktop/FileManager1"),
                                                  QStringLiteral("org.freedesktop.FileManager1"),
                                                  QStringLiteral("ShowItems"));
    message << QStringList{url.toString()} << QString();
    // No reply within 5000 ms counts as an error, so a file manager that hangs leads to the
    // fallback as a missing one does.
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(message, 5000), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [url, failed](QDBusPendingCallWatcher* w) {
                         if (w->isError()) openWithFolderHandler(url, failed);
                         w->deleteLater();
                     });
}

// `name` is appended as it is, so callers pass a bare file name.
QString systemTool(const QString& name) {
    const QString path = QStringLiteral("/usr/bin/") + name;
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable() ? path : QString();
}

}  // namespace vorlent::app
