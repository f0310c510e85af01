#pragma once
// The Processes tab: the filter's result in a "Safe to clean" and a "Needs review" section,
// grouped by kind, each row with its actions and its details block. It draws what the engine's
// ProcessesModel decides and rebuilds itself when told the engine changed.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorlent/engine/ProcessesView.h"

class QScrollArea;
class QVBoxLayout;
class QLabel;
class QToolButton;

namespace vorlent {
class ScanEngine;
}

namespace vorlent::app {

class ElidedLabel;

class ProcessesTab : public QWidget {
    Q_OBJECT
  public:
    ProcessesTab(ScanEngine& engine, ProcessesModel& model, QWidget* parent = nullptr);

    // Rebuilds from the shown scan and the model.
    void rebuild();
    // Rebuilds only when what the rows show changed since the last build (a scan that finds
    // the same processes with the same figures leaves the tab as it is).
    void rebuildIfChanged();
    // The engine changed: takes its scan (or keeps it waiting while the rows are held) and
    // brings each row's state ("Ending…", gone) up to date.
    void engineChanged();
    // The popover closed: nothing holds the rows any more.
    void releaseHolds();
    const HeldRows& heldRows() const { return rows_; }
    // Rows currently drawn (for tests and the benchmark).
    int rowCount() const { return rowCount_; }

  Q_SIGNALS:
    // The tab changed view state (a group folded, a row expanded); the popover resizes.
    void layoutChanged();
    // A row action could not be carried out (the popover says so).
    void actionFailed(const QString& message);

  public:
    // The list's height range (it follows its rows in between).
    static constexpr int minListHeight = 96;
    static constexpr int maxListHeight = 360;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The pointer over the list holds its rows still.
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    // Kills that left a process running say so (and why) through actionFailed.
    std::function<void(const std::string&)> reportRefusal();
    // Ends the instance a row shows.
    void killRow(const ProcessItem& item);
    struct RowRef {
        QPointer<QWidget> row;
        ProcessItem item;
        ElidedLabel* descriptor = nullptr;
        QString descriptorText;
        std::vector<QToolButton*> actions;
    };
    // Where keyboard focus was before a rebuild: a row's button (by process instance, with
    // the row's index for when it went away), a group header or "Clean all".
    struct FocusSpot {
        bool valid = false;
        std::optional<ProcessInstance> instance;
        int index = 0;
        std::optional<int> kind;
        QString name;
    };
    FocusSpot focusSpot() const;
    void restoreFocus(const FocusSpot& spot);
    void fitListHeight();
    void release(HeldRows::Hold hold);
    void updateRowStates();
    void updateSafeHeader();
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
    HeldRows rows_;
    std::vector<RowRef> rowRefs_;
    QPointer<QLabel> safeTitle_;
    QPointer<QLabel> reclaimable_;
    QPointer<QToolButton> cleanAll_;
    QVBoxLayout* layout_;
    QScrollArea* scroll_ = nullptr;
    QWidget* current_ = nullptr;
    int rowCount_ = 0;
    struct Columns {
        int cpu = 36;
        int ram = 48;
        int age = 24;
    } columns_;
};

}  // namespace vorlent::app
