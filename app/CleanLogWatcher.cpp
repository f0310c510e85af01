#include "CleanLogWatcher.h"

#include <QDir>
#include <QFileInfo>

#include "vorlent/engine/CleanLogStore.h"

namespace vorlent::app {

CleanLogWatcher::CleanLogWatcher(CleanLogStore& store, QObject* parent)
    : QObject(parent), store_(store) {
    // Files are replaced atomically (a rename), which ends a watch on the file itself; watching
    // the folder sees the rename, and the file is re-added after each change.
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] {
        store_.reloadIfChanged();
        rewatch();
    });
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
        store_.reloadIfChanged();
        rewatch();
    });
    rewatch();
}

void CleanLogWatcher::rewatch() {
    const QString file = QString::fromStdString(store_.fileURL().string());
    const QString folder = QFileInfo(file).absolutePath();
    QDir().mkpath(folder);
    if (!watcher_.directories().contains(folder)) watcher_.addPath(folder);
    if (QFileInfo::exists(file) && !watcher_.files().contains(file)) watcher_.addPath(file);
}

}  // namespace vorlent::app
