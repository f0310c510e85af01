#pragma once
// The Processes tab: the filter's result in a "Safe to clean" and a "Needs review" section,
// grouped by kind, each row with its actions and its details block. It draws what the engine's
// ProcessesModel decides and rebuilds itself when told the engine changed.

#include <QWidget>
#include <memory>

#include "vorlent/engine/ProcessesView.h"

class QScrollArea;
class QVBoxLayout;
class QLabel;

namespace vorlent {
class ScanEngine;
}

namespace vorlent::app {

class ProcessesTab : public QWidget {
    Q_OBJECT
  public:
    ProcessesTab(ScanEngine& engine, ProcessesModel& model, QWidget* parent = nullptr);

    // Rebuilds from the engine and the model.
    void rebuild();
    // Rebuilds only when what the rows show changed since the last build (a scan that finds
    // the same processes with the same figures leaves the tab as it is).
    void rebuildIfChanged();
    // Rows currently drawn (for tests and the benchmark).
    int rowCount() const { return rowCount_; }

  Q_SIGNALS:
    // The tab changed view state (a group folded, a row expanded); the popover resizes.
    void layoutChanged();

  private:
    QWidget* buildContent();
    QWidget* buildSection(bool safe, const std::vector<ProcessItem>& items);
    QWidget* buildGroup(const ProcessGroup& group);
    QWidget* buildRow(const ProcessItem& item);
    QWidget* buildDetails(const ProcessItem& item);
    void showContextMenu(const ProcessItem& item, const QPoint& globalPos);

    struct Shown;
    Shown snapshot() const;

    ScanEngine& engine_;
    ProcessesModel& model_;
    std::shared_ptr<const Shown> shown_;
    QVBoxLayout* layout_;
    QScrollArea* scroll_ = nullptr;
    QWidget* current_ = nullptr;
    int rowCount_ = 0;
};

}  // namespace vorlent::app
