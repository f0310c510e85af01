#pragma once
// The Processes tab: the filter's result in a "Safe to clean" and a "Needs review" section,
// grouped by kind, each row with its actions and its details block. It draws what the engine's
// ProcessesModel decides. The rows on screen are an item model (ProcessRowsModel): a scan that
// lists the same rows in the same places only changes their figures, which the row widgets take
// in place. Anything else brings the widgets in line with the new rows: a process instance still
// listed, drawn the same apart from its figures, keeps its row widget (moved to its new place);
// only new instances get new widgets and gone ones lose theirs. Nothing is built while the tab
// is not on screen.

#include <QAbstractListModel>
#include <QPalette>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorlent/engine/ProcessesModel.h"

class QScrollArea;
class QVBoxLayout;
class QLabel;
class QToolButton;

namespace vorlent {
class ScanEngine;
}

namespace vorlent::app {

// A row's text in one painted widget: the risk dot (or the lock), the PID above the
// descriptor, and the CPU, memory and age figures in columns that line up across rows. One
// widget in place of six keeps a list of hundreds of rows cheap to build and to update; its
// accessible name says all of it to screen readers.
class RowSummary : public QWidget {
    Q_OBJECT
  public:
    struct Columns {
        int cpu = 36;
        int ram = 48;
        int age = 24;
        bool operator==(const Columns&) const = default;
    };
    RowSummary(const ProcessItem& item, const ProcessRow& shown, const Columns& columns,
               QWidget* parent);
    // The descriptor, or "Ending…" while the row's process is being ended.
    void setEnding(bool ending);
    void setFigures(const QString& cpu, const QString& ram, const QString& age);
    void setColumns(const Columns& columns);
    // What the row reads (for tests).
    QString descriptor() const { return ending_ ? endingText() : descriptor_; }
    QStringList figures() const { return {cpu_, ram_, age_}; }
    static QString endingText();
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    int blockHeight() const;
    int figuresWidth() const;
    QRect textRect(int line) const;
    void updateAccessibleText();
    RiskTier tier_;
    bool locked_;
    QString lockTooltip_;
    QString pid_;
    QString descriptor_;
    QString descriptorTooltip_;
    bool ending_ = false;
    QString cpu_, ram_, age_;
    Columns columns_;
    QFont pidFont_;
    QFont textFont_;
};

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
    // Which groups each section shows, folded or not, with the instances a folded one holds
    // (figures aside): what decides the frame around the rows.
    struct FrameGroup {
        bool safe = false;
        ProcessKind kind = ProcessKind::node;
        bool collapsed = false;
        std::vector<ProcessItem> folded;
        bool operator==(const FrameGroup&) const = default;
    };
    struct RowRef {
        QPointer<QWidget> row;
        ProcessItem item;  // as drawn, figures included
        ProcessRow shown;
        bool safe = false;
        RowSummary* summary = nullptr;
        std::vector<QToolButton*> actions;
        QWidget* details = nullptr;  // the details block while expanded
        std::optional<ProcessDetails> shownDetails;
    };
    // A kind's group in a section: its header, and its rows in the order they are laid out.
    struct GroupRef {
        QPointer<QWidget> box;
        QVBoxLayout* layout = nullptr;
        QToolButton* header = nullptr;
        bool safe = false;
        ProcessKind kind = ProcessKind::node;
        std::optional<bool> collapsed;  // as drawn
        std::vector<QWidget*> rows;
    };
    struct SectionRef {
        QPointer<QWidget> widget;
        QVBoxLayout* layout = nullptr;
        QLabel* title = nullptr;
        std::vector<QWidget*> groups;  // in the order they are laid out
    };
    // The rows the model lists now, in the order they are drawn.
    std::vector<ProcessRowsModel::Row> listedRows() const;
    // Applies a scan that changed only figures to the rows on screen; false when the rows
    // must be rebuilt instead.
    bool updateInPlace();
    void figuresChanged(const QModelIndex& first, const QModelIndex& last);
    void fitColumns();
    void updateGroupHeader(GroupRef& group, const ProcessGroup& shown);
    void updateGroupHeaders();
    // Rebuilds open details blocks whose text changed; true when one did.
    bool refreshDetails();
    // Drops every widget (a new palette, or the list became or stopped being empty).
    void teardown();
    // Brings sections, groups and rows in line with the model, reusing the row widgets of the
    // instances still listed; gives the rows listed and the frame around them.
    void syncSections(std::vector<ProcessRowsModel::Row>& listed, std::vector<FrameGroup>& frame);
    void removeSection(bool safe);
    // Tab follows the rows as laid out, not the order their widgets were made in.
    void fixTabOrder();
    // Brings the rows up to date with the model: nothing when nothing they show changed, the
    // figures in place when only those changed, else a rebuild.
    void refreshRows();
    void build();
    std::vector<FrameGroup> frame() const;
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
    SectionRef buildSection(bool safe);
    GroupRef buildGroup(bool safe, ProcessKind kind, QWidget* parent);
    RowRef buildRow(const ProcessItem& item, const ProcessRow& shown, bool safe, QWidget* parent);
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
    std::vector<GroupRef> groupRefs_;
    SectionRef sections_[2];  // safe, review
    QPointer<QLabel> noMatch_;
    QVBoxLayout* column_ = nullptr;
    // The palette the widgets were drawn in: a new one draws them afresh.
    QPalette builtPalette_;
    QPointer<QLabel> safeTitle_;
    QPointer<QLabel> reclaimable_;
    QPointer<QToolButton> cleanAll_;
    QVBoxLayout* layout_;
    QScrollArea* scroll_ = nullptr;
    QWidget* current_ = nullptr;
    int rowCount_ = 0;
    RowSummary::Columns columns_;
};

}  // namespace vorlent::app
