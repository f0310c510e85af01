#include "ProcessesTab.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionToolButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "DesktopActions.h"
#include "Style.h"
#include "Widgets.h"
#include "vorlent/engine/ScanEngine.h"

namespace vorlent::app {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// The risk dot (8 x 8) or, for a protected row, the lock.
class Indicator : public QWidget {
  public:
    Indicator(QColor color, bool locked, QWidget* parent)
        : QWidget(parent), color_(color), locked_(locked) {
        setFixedSize(8, 12);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (locked_) {
            const QPixmap lock = renderSvg(QStringLiteral(":/icons/sym-lock.svg"), QSize(10, 10),
                                           devicePixelRatioF(), Style::secondary(palette()));
            p.drawPixmap(-1, 1, lock);
            return;
        }
        p.setPen(Qt::NoPen);
        p.setBrush(color_);
        p.drawEllipse(QRectF(0, 2, 8, 8));
    }

  private:
    QColor color_;
    bool locked_;
};

// One line that gives up room first: cut with an ellipsis when the row is short of width,
// so a long count or amount never pushes the section wider than the list.
class ShrinkingLabel : public QLabel {
  public:
    ShrinkingLabel(const QString& text, QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setFullText(text);
    }
    void setFullText(const QString& text) {
        full_ = text;
        setToolTip(text);
        updateGeometry();
        elide();
    }
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(full_) + 2, QLabel::sizeHint().height()};
    }
    QSize minimumSizeHint() const override {
        return {fontMetrics().horizontalAdvance(QStringLiteral("~…")), QLabel::sizeHint().height()};
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }
    // A new font (set after construction) changes the cut: without this the text elided in
    // the old font would be clipped mid-glyph.
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange) {
            updateGeometry();
            elide();
        }
    }

  private:
    void elide() {
        const QString shown = fontMetrics().horizontalAdvance(full_) <= width()
                                  ? full_
                                  : fontMetrics().elidedText(full_, Qt::ElideRight, width());
        if (shown != text()) setText(shown);
    }
    QString full_;
};

// A flat text button (a group's header) whose text ends with "…" when the section is too
// narrow for it, rather than being clipped.
class ElidingToolButton : public QToolButton {
  public:
    explicit ElidingToolButton(QWidget* parent) : QToolButton(parent) {
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    }
    void setFullText(const QString& text) {
        full_ = text;
        setToolTip(text);
        setAccessibleName(text);
        setText(text);
        updateGeometry();
        elide();
    }
    QSize sizeHint() const override {
        // As QToolButton measures text beside an icon, but for the full text.
        QStyleOptionToolButton option;
        initStyleOption(&option);
        option.text = full_;
        const QFontMetrics metrics(font());
        const QSize content(metrics.horizontalAdvance(full_) + iconSize().width() + 4,
                            std::max(metrics.height(), iconSize().height()));
        return style()->sizeFromContents(QStyle::CT_ToolButton, &option, content, this);
    }
    QSize minimumSizeHint() const override {
        return {iconSize().width() + 24, sizeHint().height()};
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QToolButton::resizeEvent(event);
        elide();
    }

  private:
    void elide() {
        const int room = width() - (sizeHint().width() - fontMetrics().horizontalAdvance(full_));
        const QString shown = fontMetrics().horizontalAdvance(full_) <= room
                                  ? full_
                                  : fontMetrics().elidedText(full_, Qt::ElideRight, room);
        if (shown != text()) setText(shown);
    }
    QString full_;
};

// Flat text buttons keep a transparent border so the focus ring does not move the layout.
QString flatTextButtonSheet(const QPalette& pal) {
    return QStringLiteral(
               "QToolButton { padding: 1px 2px; border: 1px solid transparent; "
               "border-radius: 4px; }"
               "QToolButton:focus { border-color: %1; }")
        .arg(pal.color(QPalette::Highlight).name());
}

// A row that opens its context menu on a right click anywhere in it.
class RowWidget : public QWidget {
  public:
    RowWidget(std::function<void(const QPoint&)> onMenu, QWidget* parent)
        : QWidget(parent), onMenu_(std::move(onMenu)) {}

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override { onMenu_(event->globalPos()); }

  private:
    std::function<void(const QPoint&)> onMenu_;
};

QLabel* fixedLabel(const QString& text, int width, QWidget* parent, const QPalette& pal) {
    QLabel* l = Style::label(text, Style::smallest(), Style::secondary(pal), parent);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    if (width > 0) l->setFixedWidth(width);
    return l;
}

QLabel* detailLabel(const QString& text, QWidget* parent, const QPalette& pal, bool mono = false) {
    QLabel* l = Style::label(text, mono ? Style::monospaced(Style::smallest()) : Style::smallest(),
                             Style::secondary(pal), parent);
    l->setWordWrap(true);
    return l;
}

// A command line or path: wraps inside the column, and copies as the very text.
WrappingText* selectableLine(const QString& text, QWidget* parent, const QPalette& pal) {
    auto* t = new WrappingText(text, parent);
    t->setFont(Style::monospaced(Style::smallest()));
    Style::setTextColor(t, Style::secondary(pal));
    return t;
}

// A figures column is as wide as its widest text among the rows shown (so the columns line up
// across rows), at most the design width: the room the figures do not need goes to the
// descriptor.
template <class Text>
int columnWidth(const std::vector<ProcessItem>& items, Text text, int designWidth) {
    const QFontMetrics metrics(Style::smallest());
    int widest = 0;
    for (const auto& item : items)
        widest = std::max(widest, metrics.horizontalAdvance(QString::fromStdString(text(item))));
    return std::min(designWidth, widest + 2);
}

constexpr const char* endingText = "Ending…";
constexpr const char* goneTooltip =
    "No longer listed by the latest scan; the list updates when the pointer leaves it";

}  // namespace

namespace {

// The row as drawn, apart from the figures that change at every scan.
ProcessItem withoutFigures(ProcessItem item) {
    item.cpuPercent = 0;
    item.rssKB = 0;
    item.elapsed = 0;
    return item;
}

QString headerText(const ProcessGroup& group, bool collapsed) {
    QString text = qs(std::string(ProcessKinds::label(group.kind)));
    if (collapsed) {
        const auto [cpu, ram] = ProcessesView::groupTotals(group);
        text += QStringLiteral("  ·  ") + qs(cpu) + QStringLiteral("  ") + qs(ram);
    }
    return text;
}

}  // namespace

int ProcessRowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ProcessRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const Row& row = at(index.row());
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return qs(row.shown.descriptor);
        case pidRole:
            return row.item.pid;
        case cpuRole:
            return qs(Formatting::cpuString(row.item.cpuPercent));
        case ramRole:
            return qs(Formatting::ramString(row.item.rssKB));
        case ageRole:
            return qs(Formatting::ageString(row.item.elapsed));
        default:
            return {};
    }
}

bool ProcessRowsModel::sameLayout(const std::vector<Row>& rows) const {
    if (rows.size() != rows_.size()) return false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].shown != rows_[i].shown) return false;
        if (withoutFigures(rows[i].item) != withoutFigures(rows_[i].item)) return false;
    }
    return true;
}

void ProcessRowsModel::setFigures(std::vector<Row> rows) {
    for (std::size_t i = 0; i < rows.size() && i < rows_.size(); ++i) {
        const ProcessItem& was = rows_[i].item;
        const ProcessItem& now = rows[i].item;
        // By the text shown: a figure that moved less than its last digit redraws nothing.
        QList<int> roles;
        if (Formatting::cpuString(was.cpuPercent) != Formatting::cpuString(now.cpuPercent))
            roles << cpuRole;
        if (Formatting::ramString(was.rssKB) != Formatting::ramString(now.rssKB)) roles << ramRole;
        if (Formatting::ageString(was.elapsed) != Formatting::ageString(now.elapsed))
            roles << ageRole;
        rows_[i] = std::move(rows[i]);
        if (!roles.isEmpty()) {
            const QModelIndex at = index(static_cast<int>(i));
            Q_EMIT dataChanged(at, at, roles);
        }
    }
}

void ProcessRowsModel::reset(std::vector<Row> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

// What the last build drew from the engine (the view state is compared by the callers that
// change it: they rebuild directly).
struct ProcessesTab::Shown {
    std::vector<ProcessItem> items;
    CwdMap cwds;
    ListeningMap listeningPorts;
    ContainerOwners containerOwners;
    std::vector<std::string> protectedProjects;
    double elapsedThreshold = 0;
    // Only expanded rows show these; compared only while a row is expanded.
    std::optional<ProcessTable> processTable;
    std::optional<std::unordered_map<Pid, OpenFileList>> openFiles;
    std::optional<ScanHistory> scanHistory;
    bool operator==(const Shown&) const = default;
};

ProcessesTab::Shown ProcessesTab::snapshot() const {
    const ShownScan& scan = rows_.shown();
    Shown s{scan.items,
            scan.cwds,
            scan.listeningPorts,
            scan.containerOwners,
            engine_.settings().protectedProjects(),
            engine_.settings().elapsedThreshold(),
            {},
            {},
            {}};
    if (!model_.expandedPIDs.empty()) {
        s.processTable = engine_.scanCycle().processTable();
        s.openFiles = engine_.scanCycle().openFiles();
        s.scanHistory = engine_.scanCycle().scanHistory();
    }
    return s;
}

std::function<void(const std::string&)> ProcessesTab::reportRefusal() {
    QPointer<ProcessesTab> self(this);
    return [self](const std::string& message) {
        if (self) Q_EMIT self->actionFailed(QString::fromStdString(message));
    };
}

void ProcessesTab::killRow(const ProcessItem& item) {
    engine_.cleaning().killItem(item, reportRefusal());
}

void ProcessesTab::rebuildIfChanged() {
    // Off screen nothing is built: the rows catch up when they are next shown.
    if (!isVisible()) {
        stale_ = true;
        return;
    }
    refreshRows();
}

void ProcessesTab::refreshRows() {
    stale_ = false;
    auto now = std::make_shared<const Shown>(snapshot());
    if (shown_ && current_ && *shown_ == *now) return;
    if (shown_ && current_ && updateInPlace()) {
        shown_ = std::move(now);
        return;
    }
    build();
}

void ProcessesTab::prepareToShow() {
    if (stale_) refreshRows();
}

void ProcessesTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (stale_) {
        refreshRows();
        Q_EMIT layoutChanged();
    }
}

std::vector<ProcessRowsModel::Row> ProcessesTab::listedRows() const {
    std::vector<ProcessRowsModel::Row> out;
    if (rows_.shown().items.empty()) return out;
    for (const bool safe : {true, false}) {
        for (const auto& group : model_.grouped(safe ? model_.safeItems() : model_.reviewItems())) {
            if (model_.isCollapsed(group.kind)) continue;
            for (const auto& item : group.items) out.push_back({item, model_.row(item)});
        }
    }
    return out;
}

std::vector<ProcessesTab::FrameGroup> ProcessesTab::frame() const {
    std::vector<FrameGroup> out;
    if (rows_.shown().items.empty()) return out;
    for (const bool safe : {true, false}) {
        for (const auto& group : model_.grouped(safe ? model_.safeItems() : model_.reviewItems())) {
            FrameGroup g{safe, group.kind, model_.isCollapsed(group.kind), {}};
            if (g.collapsed)
                for (const auto& item : group.items) g.folded.push_back(withoutFigures(item));
            out.push_back(std::move(g));
        }
    }
    return out;
}

bool ProcessesTab::updateInPlace() {
    if (!scroll_) return false;
    auto rows = listedRows();
    if (rows.size() != rowRefs_.size() || !rowsModel_.sameLayout(rows)) return false;
    if (frame() != frame_) return false;
    rowsModel_.setFigures(std::move(rows));  // the rows take their figures in figuresChanged
    fitColumns();
    updateGroupHeaders();
    // An open details block reads the age and the verdicts that follow it.
    bool detailsChanged = false;
    for (RowRef& ref : rowRefs_) {
        if (!ref.details || !ref.row) continue;
        ProcessDetails now = model_.details(ref.item);
        if (ref.shownDetails && *ref.shownDetails == now) continue;
        QWidget* fresh = buildDetails(ref.item);
        if (QLayout* layout = ref.row->layout()) {
            delete layout->replaceWidget(ref.details, fresh);
            ref.details->hide();
            ref.details->deleteLater();
        }
        ref.details = fresh;
        ref.shownDetails = std::move(now);
        detailsChanged = true;
    }
    if (detailsChanged) {
        fitListHeight();
        Q_EMIT layoutChanged();
    }
    return true;
}

void ProcessesTab::figuresChanged(const QModelIndex& first, const QModelIndex& last) {
    for (int i = first.row(); i <= last.row() && i < static_cast<int>(rowRefs_.size()); ++i) {
        RowRef& ref = rowRefs_[static_cast<std::size_t>(i)];
        ref.item = rowsModel_.at(i).item;
        const QModelIndex at = rowsModel_.index(i);
        if (ref.cpu) ref.cpu->setText(at.data(ProcessRowsModel::cpuRole).toString());
        if (ref.ram) ref.ram->setText(at.data(ProcessRowsModel::ramRole).toString());
        if (ref.age) ref.age->setText(at.data(ProcessRowsModel::ageRole).toString());
    }
}

void ProcessesTab::fitColumns() {
    const Columns before = columns_;
    std::vector<ProcessItem> listed = model_.safeItems();
    const auto review = model_.reviewItems();
    listed.insert(listed.end(), review.begin(), review.end());
    columns_.cpu = columnWidth(
        listed, [](const ProcessItem& i) { return Formatting::cpuString(i.cpuPercent); }, 36);
    columns_.ram = columnWidth(
        listed, [](const ProcessItem& i) { return Formatting::ramString(i.rssKB); }, 48);
    columns_.age = columnWidth(
        listed, [](const ProcessItem& i) { return Formatting::ageString(i.elapsed); }, 30);
    if (before.cpu == columns_.cpu && before.ram == columns_.ram && before.age == columns_.age)
        return;
    for (RowRef& ref : rowRefs_) {
        if (ref.cpu) ref.cpu->setFixedWidth(columns_.cpu);
        if (ref.ram) ref.ram->setFixedWidth(columns_.ram);
        if (ref.age) ref.age->setFixedWidth(columns_.age);
    }
}

void ProcessesTab::updateGroupHeaders() {
    for (const HeaderRef& ref : headerRefs_) {
        if (!ref.button || !model_.isCollapsed(ref.kind)) continue;
        for (const auto& group :
             model_.grouped(ref.safe ? model_.safeItems() : model_.reviewItems()))
            if (group.kind == ref.kind)
                static_cast<ElidingToolButton*>(ref.button.data())
                    ->setFullText(headerText(group, true));
    }
}

void ProcessesTab::engineChanged() {
    rows_.offer(ShownScan{engine_.scanCycle().items(), engine_.scanCycle().cwds(),
                          engine_.scanCycle().listeningPorts(),
                          engine_.scanCycle().containerOwners()});
    // Held rows keep their place: only their states change until the hold is released.
    if (!rows_.isHeld()) rebuildIfChanged();
    updateRowStates();
}

void ProcessesTab::release(HeldRows::Hold hold) {
    if (rows_.release(hold)) {
        rebuildIfChanged();
        Q_EMIT layoutChanged();
    }
    updateRowStates();
}

void ProcessesTab::releaseHolds() {
    if (rows_.releaseAll()) rebuildIfChanged();
    updateRowStates();
}

void ProcessesTab::enterEvent(QEnterEvent* event) {
    rows_.hold(HeldRows::Hold::pointer);
    QWidget::enterEvent(event);
}

void ProcessesTab::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    release(HeldRows::Hold::pointer);
}

void ProcessesTab::updateRowStates() {
    for (RowRef& ref : rowRefs_) {
        if (!ref.row) continue;
        const bool ending = model_.isEnding(ref.item);
        const bool gone = !ending && model_.isGone(ref.item);
        const QString state = ending ? QStringLiteral("ending")
                              : gone ? QStringLiteral("gone")
                                     : QString();
        if (ref.row->property("state").toString() == state) continue;
        ref.row->setProperty("state", state);
        for (QToolButton* button : ref.actions) button->setEnabled(!ending && !gone);
        ref.descriptor->setText(ending ? QString::fromUtf8(endingText) : ref.descriptorText);
        // A gone row stays in place, greyed, with no actions and no menu.
        ref.row->setContextMenuPolicy(gone ? Qt::NoContextMenu : Qt::DefaultContextMenu);
        ref.row->setToolTip(gone ? QString::fromUtf8(goneTooltip) : QString());
        if (gone || ending) {
            auto* fade = new QGraphicsOpacityEffect(ref.row);
            fade->setOpacity(gone ? 0.4 : 0.65);
            ref.row->setGraphicsEffect(fade);
        } else {
            ref.row->setGraphicsEffect(nullptr);
        }
    }
    updateSafeHeader();
}

void ProcessesTab::updateSafeHeader() {
    if (!safeTitle_ || !cleanAll_) return;
    const QPalette pal = palette();
    const auto sweepable = model_.sweepableSafeItems();
    safeTitle_->setText(qs(ProcessesView::safeHeader(sweepable.size())));
    if (reclaimable_)
        reclaimable_->setText(qs(ProcessesView::reclaimableText(model_.safeReclaimableKB())));
    const auto why = model_.cleanAllDisabledReason();
    cleanAll_->setEnabled(!why);
    // A disabled "Clean all" must not look like a live red button, and says why it is off.
    Style::setTextColor(cleanAll_, why ? Style::tertiary(pal) : Style::red(pal));
    cleanAll_->setToolTip(why ? qs(*why) : QString());
}

ProcessesTab::ProcessesTab(ScanEngine& engine, ProcessesModel& model, QWidget* parent)
    : QWidget(parent), engine_(engine), model_(model), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    model_.showFrom(&rows_);
    connect(&rowsModel_, &QAbstractItemModel::dataChanged, this, &ProcessesTab::figuresChanged);
    rows_.offer(ShownScan{engine_.scanCycle().items(), engine_.scanCycle().cwds(),
                          engine_.scanCycle().listeningPorts(),
                          engine_.scanCycle().containerOwners()});
    stale_ = true;  // built when first shown
}

ProcessesTab::FocusSpot ProcessesTab::focusSpot() const {
    FocusSpot spot;
    QWidget* focused = QApplication::focusWidget();
    if (!focused || !current_ || !current_->isAncestorOf(focused)) return spot;
    spot.name = focused->objectName();
    for (std::size_t i = 0; i < rowRefs_.size(); ++i) {
        const RowRef& ref = rowRefs_[i];
        if (ref.row && ref.row->isAncestorOf(focused)) {
            spot.instance = ref.item.instance();
            spot.index = static_cast<int>(i);
            spot.valid = true;
            return spot;
        }
    }
    if (spot.name == QLatin1String("groupHeader")) spot.kind = focused->property("kind").toInt();
    spot.valid = spot.kind.has_value() || spot.name == QLatin1String("cleanAll");
    return spot;
}

void ProcessesTab::restoreFocus(const FocusSpot& spot) {
    if (!current_) return;
    QWidget* target = nullptr;
    if (spot.instance) {
        // The same process instance, else the row now in its place (the row went away).
        const RowRef* found = nullptr;
        for (const RowRef& ref : rowRefs_)
            if (ref.item.instance() == *spot.instance) found = &ref;
        if (!found && !rowRefs_.empty())
            found = &rowRefs_[std::min<std::size_t>(spot.index, rowRefs_.size() - 1)];
        if (found && found->row) {
            for (QToolButton* button : found->actions)
                if (button->objectName() == spot.name && button->isEnabled()) target = button;
            if (!target)
                for (QToolButton* button : found->actions)
                    if (!target && button->isEnabled()) target = button;
        }
    } else if (spot.kind) {
        for (auto* header : current_->findChildren<QToolButton*>(QStringLiteral("groupHeader")))
            if (header->property("kind").toInt() == *spot.kind) target = header;
    } else if (spot.valid) {
        target = current_->findChild<QToolButton*>(spot.name);
    }
    if (!target) return;
    target->setFocus(Qt::OtherFocusReason);
    if (scroll_) scroll_->ensureWidgetVisible(target, 0, 24);
}

void ProcessesTab::rebuild() {
    if (!isVisible()) {
        stale_ = true;
        return;
    }
    build();
}

void ProcessesTab::build() {
    stale_ = false;
    const int scrollPos = scroll_ ? scroll_->verticalScrollBar()->value() : 0;
    // Keyboard focus survives the rebuild: it returns to the same row (by process instance)
    // and button, instead of falling to whatever takes it when the old rows go.
    const FocusSpot spot = focusSpot();
    if (current_) {
        layout_->removeWidget(current_);
        current_->hide();
        current_->deleteLater();
    }
    scroll_ = nullptr;
    rowCount_ = 0;
    rowRefs_.clear();
    headerRefs_.clear();
    shown_ = std::make_shared<const Shown>(snapshot());
    current_ = buildContent();
    rowsModel_.reset(listedRows());
    frame_ = frame();
    // Sized before it shows, so an open popover never flashes at the list's full height.
    fitListHeight();
    layout_->addWidget(current_);
    current_->show();  // now, not on a later turn, so the new rows are laid out at once
    if (scroll_) scroll_->verticalScrollBar()->setValue(scrollPos);
    updateRowStates();
    if (spot.valid) restoreFocus(spot);
}

void ProcessesTab::fitListHeight() {
    if (!scroll_ || !scroll_->widget()) return;
    // As tall as the rows, between a short minimum and the list's maximum, so one row gives a
    // short popover rather than a tall empty one.
    QWidget* content = scroll_->widget();
    const int width =
        std::max(this->width(), 320) - scroll_->verticalScrollBar()->sizeHint().width();
    QLayout* column = content->layout();
    const int wanted = column && column->hasHeightForWidth() ? column->heightForWidth(width)
                                                             : content->sizeHint().height();
    scroll_->setFixedHeight(std::clamp(wanted, minListHeight, maxListHeight));
}

bool ProcessesTab::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    auto* button = qobject_cast<QToolButton*>(watched);
    const auto* key = static_cast<QKeyEvent*>(event);
    if (!button || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return QWidget::eventFilter(watched, event);
    std::size_t rowIndex = rowRefs_.size();
    for (std::size_t i = 0; i < rowRefs_.size(); ++i)
        if (rowRefs_[i].row && rowRefs_[i].row->isAncestorOf(button)) rowIndex = i;
    if (rowIndex == rowRefs_.size()) return QWidget::eventFilter(watched, event);
    RowRef& ref = rowRefs_[rowIndex];
    const auto position = std::find(ref.actions.begin(), ref.actions.end(), button);
    auto focus = [this](QToolButton* target) {
        if (!target || !target->isEnabled()) return;
        target->setFocus(Qt::TabFocusReason);
        if (scroll_) scroll_->ensureWidgetVisible(target, 0, 24);
    };
    switch (key->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down: {
            // The same button of the row above or below (its first, if that row has no such).
            const int step = key->key() == Qt::Key_Up ? -1 : 1;
            for (int i = static_cast<int>(rowIndex) + step;
                 i >= 0 && i < static_cast<int>(rowRefs_.size()); i += step) {
                const RowRef& next = rowRefs_[i];
                if (!next.row || !next.row->isVisibleTo(this)) continue;
                QToolButton* target = nullptr;
                for (QToolButton* b : next.actions)
                    if (b->objectName() == button->objectName() && b->isEnabled()) target = b;
                if (!target)
                    for (QToolButton* b : next.actions)
                        if (!target && b->isEnabled()) target = b;
                if (target) {
                    focus(target);
                    break;
                }
            }
            return true;
        }
        case Qt::Key_Left:
        case Qt::Key_Right: {
            if (position == ref.actions.end()) return true;
            auto index = position - ref.actions.begin();
            const int step = key->key() == Qt::Key_Left ? -1 : 1;
            for (index += step; index >= 0 && index < static_cast<int>(ref.actions.size());
                 index += step) {
                if (ref.actions[index]->isEnabled()) {
                    focus(ref.actions[index]);
                    break;
                }
            }
            return true;
        }
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            // Protect and hide act as buttons: Space as any button takes it (pressed, then
            // clicked on release), Enter clicks, which a tool button does not do by itself.
            // Elsewhere in the row (kill included, which Delete ends) the key unfolds the
            // details.
            if (button->objectName() == QLatin1String("protect") ||
                button->objectName() == QLatin1String("hide")) {
                if (key->key() == Qt::Key_Space) return QWidget::eventFilter(watched, event);
                if (!key->isAutoRepeat()) button->click();
                return true;
            }
            model_.toggleExpanded(ref.item.pid);
            rebuild();
            Q_EMIT layoutChanged();
            return true;
        case Qt::Key_Delete: {
            // Ends exactly the instance this row shows.
            const ProcessItem item = ref.item;
            if (model_.isActionable(item)) killRow(item);
            return true;
        }
        default:
            return QWidget::eventFilter(watched, event);
    }
}

QWidget* ProcessesTab::buildContent() {
    const QPalette pal = palette();
    if (rows_.shown().items.empty()) {
        QLabel* empty =
            Style::label(qs(ProcessesView::emptyText), Style::small(), Style::secondary(pal), this);
        empty->setAlignment(Qt::AlignCenter);
        empty->setWordWrap(true);
        empty->setMinimumHeight(120);
        empty->setObjectName(QStringLiteral("emptyState"));
        return empty;
    }

    scroll_ = new QScrollArea(this);
    scroll_->setFixedHeight(maxListHeight);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    // A slim scroll bar, as overlay scroll bars look on GNOME and KDE, leaves the 320 px
    // column to the rows.
    Style::slimScrollBar(scroll_);

    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    // Never wider than the list: a wider content would push the right-hand columns under the
    // scroll bar and out of view.
    content->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(10, 8, 6, 8);
    column->setSpacing(14);

    const auto safe = model_.safeItems();
    const auto review = model_.reviewItems();
    fitColumns();
    if (safe.empty() && review.empty()) {
        QLabel* none = Style::label(qs(ProcessesView::noMatchText(model_.filterText)),
                                    Style::small(), Style::secondary(pal), content);
        none->setWordWrap(true);
        none->setObjectName(QStringLiteral("noMatch"));
        column->addWidget(none);
    }
    if (!safe.empty()) column->addWidget(buildSection(true, safe));
    if (!review.empty()) column->addWidget(buildSection(false, review));
    column->addStretch(1);
    scroll_->setWidget(content);
    return scroll_;
}

QWidget* ProcessesTab::buildSection(bool safe, const std::vector<ProcessItem>& items) {
    const QPalette pal = palette();
    auto* section = new QWidget;
    section->setObjectName(safe ? QStringLiteral("safeSection") : QStringLiteral("reviewSection"));
    auto* v = new QVBoxLayout(section);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(4);
    QFont headFont = Style::subheadline();
    headFont.setBold(true);
    if (safe) {
        const auto sweepable = model_.sweepableSafeItems();
        QLabel* title = Style::label(qs(ProcessesView::safeHeader(sweepable.size())), headFont,
                                     pal.color(QPalette::WindowText), section);
        title->setObjectName(QStringLiteral("sectionTitle"));
        header->addWidget(title);
        auto* reclaim = new ShrinkingLabel(
            qs(ProcessesView::reclaimableText(model_.safeReclaimableKB())), section);
        reclaim->setFont(Style::small());
        Style::setTextColor(reclaim, Style::secondary(pal));
        reclaim->setObjectName(QStringLiteral("reclaimable"));
        header->addWidget(reclaim, 1, Qt::AlignBaseline);
        auto* cleanAll = new QToolButton(section);
        cleanAll->setObjectName(QStringLiteral("cleanAll"));
        cleanAll->setText(QStringLiteral("Clean all"));
        cleanAll->setAutoRaise(true);
        // A text button: the style's wide button margins would cut the amount beside it.
        cleanAll->setStyleSheet(flatTextButtonSheet(pal));
        cleanAll->setAccessibleName(cleanAll->text());
        cleanAll->setCursor(Qt::PointingHandCursor);
        QFont f = Style::small();
        f.setWeight(QFont::DemiBold);
        cleanAll->setFont(f);
        Style::setTextColor(cleanAll, Style::red(pal));
        // Kills the rows listed now, as shown (a waiting scan's rows are not on screen).
        connect(cleanAll, &QToolButton::clicked, this, [this] {
            const auto targets = model_.sweepableSafeItems();
            if (!targets.empty()) engine_.cleaning().cleanItems(targets, reportRefusal());
        });
        header->addWidget(cleanAll);
        safeTitle_ = title;
        reclaimable_ = reclaim;
        cleanAll_ = cleanAll;
    } else {
        QLabel* title = Style::label(qs(ProcessesView::reviewHeader(items.size())), headFont,
                                     pal.color(QPalette::WindowText), section);
        title->setObjectName(QStringLiteral("sectionTitle"));
        header->addWidget(title);
        header->addStretch(1);
    }
    v->addLayout(header);
    for (const auto& group : model_.grouped(items)) v->addWidget(buildGroup(group));
    return section;
}

QWidget* ProcessesTab::buildGroup(const ProcessGroup& group) {
    const QPalette pal = palette();
    const bool collapsed = model_.isCollapsed(group.kind);
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("group"));
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(4);

    auto* headerButton = new ElidingToolButton(box);
    headerButton->setObjectName(QStringLiteral("groupHeader"));
    headerButton->setProperty("kind", static_cast<int>(group.kind));
    headerButton->setStyleSheet(flatTextButtonSheet(pal));
    headerButton->setProperty("collapsed", collapsed);
    headerButton->setAutoRaise(true);
    headerButton->setCursor(Qt::PointingHandCursor);
    headerButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    headerButton->setIconSize(QSize(10, 10));
    headerButton->setIcon(fallbackSymbolIcon(collapsed ? Symbol::chevronRight : Symbol::chevronDown,
                                             Style::secondary(pal)));
    headerButton->setFont(Style::small());
    headerButton->setFullText(headerText(group, collapsed));
    Style::setTextColor(headerButton, Style::secondary(pal));
    const ProcessKind kind = group.kind;
    connect(headerButton, &QToolButton::clicked, this, [this, kind] {
        model_.toggleCollapsed(kind);
        rebuild();
        Q_EMIT layoutChanged();
    });
    headerRefs_.push_back({headerButton, group.items.front().bucket() == Bucket::safe, kind});
    auto* headerRow = new QHBoxLayout;
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->addWidget(headerButton);
    headerRow->addStretch(1);
    v->addLayout(headerRow);
    if (!collapsed) {
        for (const auto& item : group.items) v->addWidget(buildRow(item));
    }
    return box;
}

QWidget* ProcessesTab::buildRow(const ProcessItem& item) {
    const QPalette pal = palette();
    ++rowCount_;
    const ProcessItem copy = item;
    const ProcessRow shown = model_.row(item);
    auto* row =
        new RowWidget([this, copy](const QPoint& pos) { showContextMenu(copy, pos); }, nullptr);
    row->setObjectName(QStringLiteral("row"));
    row->setProperty("pid", item.pid);
    row->setProperty("cleanable", shown.cleanable);
    auto* v = new QVBoxLayout(row);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    QColor dot = item.riskTier == RiskTier::easy       ? Style::green(pal)
                 : item.riskTier == RiskTier::moderate ? Style::orange(pal)
                                                       : Style::red(pal);
    const bool locked = shown.showsLock;
    auto* indicator = new Indicator(dot, locked, row);
    if (locked) indicator->setToolTip(qs(shown.lockTooltip));
    line->addWidget(indicator);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* pid =
        Style::label(qs(ProcessesView::pidText(item.pid)), Style::monospaced(Style::small()),
                     pal.color(QPalette::WindowText), row);
    texts->addWidget(pid);
    const QString descriptor = qs(shown.descriptor);
    auto* desc = new ElidedLabel(descriptor, Qt::ElideRight, row);
    desc->setFont(Style::smallest());
    Style::setTextColor(desc, Style::secondary(pal));
    desc->setObjectName(QStringLiteral("descriptor"));
    desc->setToolTip(qs(shown.descriptorTooltip));
    texts->addWidget(desc);
    line->addLayout(texts, 1);

    QLabel* cpu = fixedLabel(qs(Formatting::cpuString(item.cpuPercent)), columns_.cpu, row, pal);
    line->addWidget(cpu);
    QLabel* ram = fixedLabel(qs(Formatting::ramString(item.rssKB)), columns_.ram, row, pal);
    line->addWidget(ram);
    // A fixed width too keeps the buttons of neighbouring rows in one column.
    QLabel* age = fixedLabel(qs(Formatting::ageString(item.elapsed)), columns_.age, row, pal);
    line->addWidget(age);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(0);
    const bool expanded = shown.expanded;
    auto* explain = new IconButton(expanded ? Symbol::infoFill : Symbol::info,
                                   QStringLiteral("Why is this here?"), row, 14);
    explain->setObjectName(QStringLiteral("explain"));
    const Pid pidValue = item.pid;
    connect(explain, &QToolButton::clicked, this, [this, pidValue] {
        model_.toggleExpanded(pidValue);
        rebuild();
        Q_EMIT layoutChanged();
    });
    buttons->addWidget(explain);
    if (shown.protectTooltip) {
        auto* protect = new IconButton(locked ? Symbol::lock : Symbol::lockOpen,
                                       qs(*shown.protectTooltip), row, 14);
        protect->setObjectName(QStringLiteral("protect"));
        connect(protect, &QToolButton::clicked, this, [this, copy] {
            if (auto list = model_.toggledProtectedProjects(copy)) {
                engine_.settings().setProtectedProjects(*list);
                rebuild();  // the user's own change: shown at once, rows stay where they are
            }
        });
        buttons->addWidget(protect);
    } else {
        // An empty slot, so explain, hide and kill line up across rows.
        auto* slot = new QWidget(row);
        slot->setFixedSize(explain->size());
        buttons->addWidget(slot);
    }
    auto* hide = new IconButton(Symbol::hide, QStringLiteral("Ignore for session"), row, 14);
    hide->setObjectName(QStringLiteral("hide"));
    connect(hide, &QToolButton::clicked, this, [this, copy, pidValue] {
        if (model_.isActionable(copy)) engine_.scanCycle().dismiss(pidValue);
    });
    buttons->addWidget(hide);
    auto* kill = new IconButton(Symbol::clear, qs(ProcessesView::killTooltip(item.pid)), row, 14);
    kill->setObjectName(QStringLiteral("kill"));
    kill->setSymbolColor(Style::red(pal));
    // Acts on the instance this row showed (PID and start time), never on the row's position.
    connect(kill, &QToolButton::clicked, this, [this, copy] {
        // With the figures the row reads now (they may have changed in place since it was built).
        ProcessItem current = copy;
        for (const RowRef& ref : rowRefs_)
            if (ref.item.instance() == copy.instance()) current = ref.item;
        if (model_.isActionable(current)) killRow(current);
    });
    buttons->addWidget(kill);
    line->addLayout(buttons);
    v->addLayout(line);
    // In the order they are on screen, for Left and Right.
    RowRef ref{row, item, desc, descriptor, {explain}, cpu, ram, age, nullptr, std::nullopt};
    if (auto* protect = row->findChild<QToolButton*>(QStringLiteral("protect")))
        ref.actions.push_back(protect);
    ref.actions.push_back(hide);
    ref.actions.push_back(kill);
    for (QToolButton* button : ref.actions) button->installEventFilter(this);
    if (expanded) {
        ref.details = buildDetails(item);
        ref.shownDetails = model_.details(item);
        v->addWidget(ref.details);
    }
    rowRefs_.push_back(std::move(ref));
    return row;
}

QWidget* ProcessesTab::buildDetails(const ProcessItem& item) {
    // Showing the block asks for the open files; the engine loads each PID once.
    engine_.scanCycle().loadOpenFiles(item.pid);
    const QPalette pal = palette();
    const ProcessDetails d = model_.details(item);
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("details"));
    auto* v = new QVBoxLayout(block);
    v->setContentsMargins(18, 4, 0, 4);
    v->setSpacing(3);

    if (!d.tags.empty()) {
        auto* tags = new QHBoxLayout;
        tags->setSpacing(4);
        const QColor orange = Style::orange(pal);
        for (const auto& tag : d.tags) {
            QLabel* chip = Style::label(qs(tag), Style::smallest(), orange, block);
            chip->setObjectName(QStringLiteral("tag"));
            chip->setStyleSheet(
                QStringLiteral("QLabel { background: rgba(%1,%2,%3,31); border-radius: 4px; "
                               "padding: 2px 5px; color: %4; }")
                    .arg(orange.red())
                    .arg(orange.green())
                    .arg(orange.blue())
                    .arg(orange.name()));
            tags->addWidget(chip);
        }
        tags->addStretch(1);
        v->addLayout(tags);
    }
    // Lines that may hold one long token (a parent's name, a list of ports) wrap inside it
    // rather than being clipped at the column's edge.
    auto wrapped = [&](const std::string& text) {
        auto* t = new WrappingText(qs(text), block);
        t->setFont(Style::smallest());
        Style::setTextColor(t, Style::secondary(pal));
        return t;
    };
    if (d.idleLine) v->addWidget(wrapped(*d.idleLine));
    v->addWidget(detailLabel(qs(d.factsLine), block, pal, true));
    auto* command = selectableLine(qs(d.command), block, pal);
    command->setObjectName(QStringLiteral("command"));
    v->addWidget(command);
    if (d.portsLine) v->addWidget(wrapped(*d.portsLine));
    if (d.membersLine) v->addWidget(wrapped(*d.membersLine));
    if (d.childOfLine) v->addWidget(wrapped(*d.childOfLine));
    if (d.containerLine) {
        auto* l = new ElidedLabel(qs(*d.containerLine), Qt::ElideMiddle, block);
        l->setFont(Style::smallest());
        Style::setTextColor(l, Style::secondary(pal));
        v->addWidget(l);
    }
    if (d.openFilesNote) {
        v->addWidget(
            detailLabel(QString::fromLatin1(ProcessDetails::openFilesHeader), block, pal, true));
        v->addWidget(
            Style::label(qs(*d.openFilesNote), Style::smallest(), Style::tertiary(pal), block));
    } else if (!d.openFiles.empty()) {
        v->addWidget(
            detailLabel(QString::fromLatin1(ProcessDetails::openFilesHeader), block, pal, true));
        for (const auto& name : d.openFiles) v->addWidget(selectableLine(qs(name), block, pal));
        if (d.openFilesMore) {
            v->addWidget(
                Style::label(qs(*d.openFilesMore), Style::smallest(), Style::tertiary(pal), block));
        }
    }
    return block;
}

void ProcessesTab::showContextMenu(const ProcessItem& item, const QPoint& globalPos) {
    if (!model_.isActionable(item) && model_.isGone(item)) return;
    // While the menu is open the rows stay where they are.
    rows_.hold(HeldRows::Hold::menu);
    QMenu menu(this);
    for (const auto& entry : model_.contextMenu(item)) {
        const QString text = qs(entry.text);
        QAction* action = menu.addAction(qs(entry.title));
        if (entry.action == ProcessesView::ContextMenuEntry::Action::copy)
            connect(action, &QAction::triggered, this, [text] { copyToClipboard(text); });
        else
            connect(action, &QAction::triggered, this, [this, text] {
                QPointer<ProcessesTab> self(this);
                revealInFileManager(text, [self](const QString& message) {
                    if (self) Q_EMIT self->actionFailed(message);
                });
            });
    }
    menu.exec(globalPos);
    release(HeldRows::Hold::menu);
}

}  // namespace vorlent::app
