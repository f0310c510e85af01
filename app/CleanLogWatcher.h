#pragma once
// The command-line companion appends to the same clean log; reload it when the file changes.

#include <QFileSystemWatcher>
#include <QObject>

namespace vorlent {
class CleanLogStore;
}

namespace vorlent::app {

class CleanLogWatcher : public QObject {
    Q_OBJECT
  public:
    explicit CleanLogWatcher(CleanLogStore& store, QObject* parent = nullptr);

  private:
    void rewatch();
    CleanLogStore& store_;
    QFileSystemWatcher watcher_;
};

}  // namespace vorlent::app
