#pragma once
// The Processes tab: the filter's result in a "Safe to clean" and a "Needs review" section,
// grouped by kind, each row with its actions and its details block. It draws what the engine's
// ProcessesModel decides. The rows on screen are an item model (ProcessRowsModel): a scan that
// lists the same rows in the same places only changes their figures, which the row widgets take
// in place; anything else rebuilds the rows. Nothing is built while the tab is not on screen.

#include <QAbstractListModel>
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

// The rows the tab shows, top to bottom (the safe section's, then the review section's; the rows
// of folded groups are not listed), with what each shows beside the item's own fields.
class ProcessRowsModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role { pidRole = Qt::UserRole + 1, cpuRole, ramRole, ageRole };
    struct Row {
        ProcessItem item;
        ProcessRow shown;
        bool operator==(const Row&) const = default;
    };

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    const Row& at(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    const std::vector<Row>& rows() const { return rows_; }

    // Whether `rows` lists the same instances in the same places, each drawn the same apart
    // from its figures (CPU, memory, age): then setFigures applies them without a reset.
    bool sameLayout(const std::vector<Row>& rows) const;
    // Takes new rows of the same layout: announces each changed figure (dataChanged).
    void setFigures(std::vector<Row> rows);
    // Takes rows of any layout (a reset).
    void reset(std::vector<Row> rows);

  private:
    std::vector<Row> rows_;
};

class ProcessesTab : public QWidget {
    Q_OBJECT
  public:
    ProcessesTab(ScanEngine& engine, ProcessesModel& model, QWidget* parent = nullptr);

    // Rebuilds from the shown scan and the model (later, when next shown, while not on screen).
    void rebuild();
    // The popover is about to open: brings rows that went stale while hidden up to date, so
    // it opens at its right size.
    void prepareToShow();
    // The rows as drawn.
    const ProcessRowsModel& rowsModel() const { return rowsModel_; }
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
    void showEvent(QShowEvent* event) override;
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
        QLabel* cpu = nullptr;
        QLabel* ram = nullptr;
        QLabel* age = nullptr;
        QWidget* details = nullptr;  // the details block while expanded
        std::optional<ProcessDetails> shownDetails;
    };
    // The rows the model lists now, in the order they are drawn.
    std::vector<ProcessRowsModel::Row> listedRows() const;
    // Applies a scan that changed only figures to the rows on screen; false when the rows
    // must be rebuilt instead.
    bool updateInPlace();
    void figuresChanged(const QModelIndex& first, const QModelIndex& last);
    void fitColumns();
    void updateGroupHeaders();
    // Brings the rows up to date with the model: nothing when nothing they show changed, the
    // figures in place when only those changed, else a rebuild.
    void refreshRows();
    void build();
    // Which groups each section shows, folded or not, with the instances a folded one holds
    // (figures aside): what decides the frame around the rows.
    struct FrameGroup {
        bool safe = false;
        ProcessKind kind = ProcessKind::node;
        bool collapsed = false;
        std::vector<ProcessItem> folded;
        bool operator==(const FrameGroup&) const = default;
    };
    std::vector<FrameGroup> frame() const;
    struct HeaderRef {
        QPointer<QToolButton> button;
        bool safe = false;
        ProcessKind kind = ProcessKind::node;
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
    ProcessRowsModel rowsModel_;
    // The rows on screen are older than the model (they were not rebuilt while hidden).
    bool stale_ = false;
    std::shared_ptr<const Shown> shown_;
    HeldRows rows_;
    std::vector<RowRef> rowRefs_;
    std::vector<FrameGroup> frame_;
    std::vector<HeaderRef> headerRefs_;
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
