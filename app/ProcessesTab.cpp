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
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <unordered_map>

#include "DesktopActions.h"
#include "Style.h"
#include "Widgets.h"
#include "vorlent/engine/EngineTexts.h"
#include "vorlent/engine/ScanEngine.h"

namespace vorlent::app {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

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

// The dot's box is 8 x 12, beside the text block, which holds the PID line, 2 px and the
// descriptor line; the figures sit in their columns at the right, 6 px apart.
constexpr int indicatorWidth = 8;
constexpr int gap = 6;

RowSummary::RowSummary(const ProcessItem& item, const ProcessRow& shown, const Columns& columns,
                       QWidget* parent)
    : QWidget(parent),
      tier_(item.riskTier),
      locked_(shown.showsLock),
      lockTooltip_(qs(shown.lockTooltip)),
      pid_(qs(ProcessesView::pidText(item.pid))),
      descriptor_(qs(shown.descriptor)),
      descriptorTooltip_(qs(shown.descriptorTooltip)),
      cpu_(qs(Formatting::cpuString(item.cpuPercent))),
      ram_(qs(Formatting::ramString(item.rssKB))),
      age_(qs(Formatting::ageString(item.elapsed))),
      columns_(columns),
      pidFont_(Style::monospaced(Style::small())),
      textFont_(Style::smallest()) {
    setObjectName(QStringLiteral("summary"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    updateAccessibleText();
}

QString RowSummary::endingText() {
    return QStringLiteral("Ending…");
}

void RowSummary::setEnding(bool ending) {
    if (ending == ending_) return;
    ending_ = ending;
    updateAccessibleText();
    update();
}

void RowSummary::setFigures(const QString& cpu, const QString& ram, const QString& age) {
    if (cpu == cpu_ && ram == ram_ && age == age_) return;
    cpu_ = cpu;
    ram_ = ram;
    age_ = age;
    updateAccessibleText();
    update();  // the columns keep their widths: nothing moves
}

void RowSummary::setColumns(const Columns& columns) {
    if (columns == columns_) return;
    columns_ = columns;
    updateGeometry();
    update();
}

int RowSummary::blockHeight() const {
    return QFontMetrics(pidFont_).height() + 2 + QFontMetrics(textFont_).height();
}

int RowSummary::figuresWidth() const {
    return columns_.cpu + gap + columns_.ram + gap + columns_.age;
}

QSize RowSummary::sizeHint() const {
    const int text = std::max(QFontMetrics(pidFont_).horizontalAdvance(pid_),
                              QFontMetrics(textFont_).horizontalAdvance(descriptor_));
    return {indicatorWidth + gap + text + gap + figuresWidth(), blockHeight()};
}

QSize RowSummary::minimumSizeHint() const {
    const int text = std::max(QFontMetrics(pidFont_).horizontalAdvance(pid_), 20);
    return {indicatorWidth + gap + text + gap + figuresWidth(), blockHeight()};
}

// Line 0 is the PID, line 1 the descriptor; both end where the figures begin.
QRect RowSummary::textRect(int line) const {
    const int left = indicatorWidth + gap;
    const int right = width() - figuresWidth() - gap;
    const int pidHeight = QFontMetrics(pidFont_).height();
    const int top = (height() - blockHeight()) / 2;
    if (line == 0) return {left, top, std::max(0, right - left), pidHeight};
    return {left, top + pidHeight + 2, std::max(0, right - left), QFontMetrics(textFont_).height()};
}

void RowSummary::updateAccessibleText() {
    const QString name = QStringLiteral("%1, %2, CPU %3, memory %4, age %5")
                             .arg(pid_, descriptor(), cpu_, ram_, age_);
    if (name != accessibleName()) setAccessibleName(name);
    const QString description = locked_ && !lockTooltip_.isEmpty()
                                    ? lockTooltip_ + QStringLiteral(". ") + descriptorTooltip_
                                    : descriptorTooltip_;
    if (description != accessibleDescription()) setAccessibleDescription(description);
}

bool RowSummary::event(QEvent* event) {
    if (event->type() != QEvent::ToolTip) return QWidget::event(event);
    // The lock says why it shows, the descriptor gives the full folder or command; elsewhere
    // the row's own tooltip (a gone row says why it stays) answers.
    const auto* help = static_cast<QHelpEvent*>(event);
    const QRect lock(0, 0, indicatorWidth + gap / 2, height());
    const QRect text = textRect(1);
    if (locked_ && !lockTooltip_.isEmpty() && lock.contains(help->pos())) {
        QToolTip::showText(help->globalPos(), lockTooltip_, this, lock);
        return true;
    }
    if (!descriptorTooltip_.isEmpty() && text.contains(help->pos())) {
        QToolTip::showText(help->globalPos(), descriptorTooltip_, this, text);
        return true;
    }
    QToolTip::hideText();
    event->ignore();
    return false;
}

void RowSummary::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QPalette pal = palette();
    const QColor secondary = Style::secondary(pal);
    const int boxTop = (height() - 12) / 2;
    if (locked_) {
        const QPixmap lock = renderSvg(QStringLiteral(":/icons/sym-lock.svg"), QSize(10, 10),
                                       devicePixelRatioF(), secondary);
        p.drawPixmap(-1, boxTop + 1, lock);
    } else {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(tier_ == RiskTier::easy       ? Style::green(pal)
                   : tier_ == RiskTier::moderate ? Style::orange(pal)
                                                 : Style::red(pal));
        p.drawEllipse(QRectF(0, boxTop + 2, 8, 8));
        p.setRenderHint(QPainter::Antialiasing, false);
    }
    // Cut only what does not fit: elidedText may already cut a text exactly as wide as its room.
    auto fitted = [](const QFontMetrics& metrics, const QString& text, int width) {
        return metrics.horizontalAdvance(text) <= width
                   ? text
                   : metrics.elidedText(text, Qt::ElideRight, width);
    };
    const QRect pidLine = textRect(0);
    p.setFont(pidFont_);
    p.setPen(pal.color(QPalette::WindowText));
    p.drawText(pidLine, Qt::AlignLeft | Qt::AlignVCenter,
               fitted(QFontMetrics(pidFont_), pid_, pidLine.width()));
    const QRect descLine = textRect(1);
    const QFontMetrics metrics(textFont_);
    p.setFont(textFont_);
    p.setPen(secondary);
    p.drawText(descLine, Qt::AlignLeft | Qt::AlignVCenter,
               fitted(metrics, descriptor(), descLine.width()));
    int right = width();
    for (const auto& [text, column] :
         {std::pair{&age_, columns_.age}, {&ram_, columns_.ram}, {&cpu_, columns_.cpu}}) {
        p.drawText(QRect(right - column, 0, column, height()), Qt::AlignRight | Qt::AlignVCenter,
                   *text);
        right -= column + gap;
    }
}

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
    if (!scroll_ || palette() != builtPalette_) return false;
    auto rows = listedRows();
    if (rows.size() != rowRefs_.size() || !rowsModel_.sameLayout(rows)) return false;
    if (frame() != frame_) return false;
    rowsModel_.setFigures(std::move(rows));  // the rows take their figures in figuresChanged
    fitColumns();
    updateGroupHeaders();
    if (refreshDetails()) {
        fitListHeight();
        Q_EMIT layoutChanged();
    }
    return true;
}

bool ProcessesTab::refreshDetails() {
    // An open details block reads the age and the verdicts that follow it.
    bool changed = false;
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
        changed = true;
    }
    return changed;
}

void ProcessesTab::figuresChanged(const QModelIndex& first, const QModelIndex& last) {
    for (int i = first.row(); i <= last.row() && i < static_cast<int>(rowRefs_.size()); ++i) {
        RowRef& ref = rowRefs_[static_cast<std::size_t>(i)];
        ref.item = rowsModel_.at(i).item;
        const QModelIndex at = rowsModel_.index(i);
        ref.summary->setFigures(at.data(ProcessRowsModel::cpuRole).toString(),
                                at.data(ProcessRowsModel::ramRole).toString(),
                                at.data(ProcessRowsModel::ageRole).toString());
    }
}

void ProcessesTab::fitColumns() {
    const RowSummary::Columns before = columns_;
    std::vector<ProcessItem> listed = model_.safeItems();
    const auto review = model_.reviewItems();
    listed.insert(listed.end(), review.begin(), review.end());
    columns_.cpu = columnWidth(
        listed, [](const ProcessItem& i) { return Formatting::cpuString(i.cpuPercent); }, 36);
    columns_.ram = columnWidth(
        listed, [](const ProcessItem& i) { return Formatting::ramString(i.rssKB); }, 48);
    columns_.age = columnWidth(
        listed, [](const ProcessItem& i) { return Formatting::ageString(i.elapsed); }, 30);
    if (before == columns_) return;
    for (RowRef& ref : rowRefs_) ref.summary->setColumns(columns_);
}

void ProcessesTab::updateGroupHeader(GroupRef& group, const ProcessGroup& shown) {
    const bool collapsed = model_.isCollapsed(group.kind);
    auto* header = static_cast<ElidingToolButton*>(group.header);
    if (group.collapsed != collapsed) {
        group.collapsed = collapsed;
        header->setProperty("collapsed", collapsed);
        header->setIcon(fallbackSymbolIcon(collapsed ? Symbol::chevronRight : Symbol::chevronDown,
                                           Style::secondary(palette())));
    }
    const QString text = headerText(shown, collapsed);
    if (text != header->accessibleName()) header->setFullText(text);
}

void ProcessesTab::updateGroupHeaders() {
    for (GroupRef& ref : groupRefs_) {
        if (!ref.box || !model_.isCollapsed(ref.kind)) continue;
        for (const auto& group :
             model_.grouped(ref.safe ? model_.safeItems() : model_.reviewItems()))
            if (group.kind == ref.kind) updateGroupHeader(ref, group);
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
        ref.summary->setEnding(ending);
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
    // Keyboard focus survives the rebuild: it returns to the same row (by process instance)
    // and button, instead of falling to whatever takes it when the old rows go.
    const FocusSpot spot = focusSpot();
    QPointer<QWidget> focused = QApplication::focusWidget();
    const bool empty = rows_.shown().items.empty();
    int scrollPos = 0;
    // A new palette draws everything afresh (the rows' colours are set from it); so does a
    // change between the empty state and the list.
    if (current_ && (palette() != builtPalette_ || empty != (scroll_ == nullptr))) {
        scrollPos = scroll_ ? scroll_->verticalScrollBar()->value() : 0;
        teardown();
    }
    builtPalette_ = palette();
    shown_ = std::make_shared<const Shown>(snapshot());
    const bool fresh = !current_;
    if (fresh) {
        current_ = buildContent();
        layout_->addWidget(current_);
        current_->show();
    }
    std::vector<ProcessRowsModel::Row> listed;
    std::vector<FrameGroup> frame;
    if (!empty) {
        fitColumns();
        syncSections(listed, frame);
    }
    rowsModel_.reset(std::move(listed));
    frame_ = std::move(frame);
    // Sized at once, so an open popover never flashes at the list's full height.
    fitListHeight();
    // As showing a new list would: the layouts up to the window take its new height now, so
    // the popover that resizes next sizes to it.
    for (QWidget* w = this; w && w->isVisible(); w = w->parentWidget()) {
        if (QLayout* layout = w->layout()) layout->activate();
        if (w->isWindow()) break;
    }
    if (fresh && scroll_) scroll_->verticalScrollBar()->setValue(scrollPos);
    refreshDetails();
    updateRowStates();
    fixTabOrder();
    // Focus still on the very button it was on stays put (and the list does not scroll to it).
    if (spot.valid && !(focused && QApplication::focusWidget() == focused)) restoreFocus(spot);
}

void ProcessesTab::teardown() {
    if (current_) {
        layout_->removeWidget(current_);
        current_->hide();
        current_->deleteLater();
    }
    current_ = nullptr;
    scroll_ = nullptr;
    column_ = nullptr;
    noMatch_ = nullptr;
    rowRefs_.clear();
    groupRefs_.clear();
    sections_[0] = {};
    sections_[1] = {};
    safeTitle_ = nullptr;
    reclaimable_ = nullptr;
    cleanAll_ = nullptr;
    rowCount_ = 0;
}

namespace {

// Lays out `wanted` after the first `keep` items of `layout`, where `current` is laid out now;
// nothing is touched when the order is already right.
void placeInOrder(QVBoxLayout* layout, int keep, const std::vector<QWidget*>& current,
                  const std::vector<QWidget*>& wanted) {
    if (current == wanted) return;
    while (layout->count() > keep) delete layout->takeAt(layout->count() - 1);
    for (QWidget* w : wanted) layout->addWidget(w);
}

void dropWidget(QWidget* w) {
    if (!w) return;
    if (QWidget* parent = w->parentWidget())
        if (QLayout* layout = parent->layout()) layout->removeWidget(w);
    w->hide();
    w->deleteLater();
}

}  // namespace

void ProcessesTab::syncSections(std::vector<ProcessRowsModel::Row>& listed,
                                std::vector<FrameGroup>& frame) {
    const auto safeItems = model_.safeItems();
    const auto reviewItems = model_.reviewItems();
    if (safeItems.empty() && reviewItems.empty()) {
        if (!noMatch_) {
            noMatch_ = Style::label(QString(), Style::small(), Style::secondary(palette()),
                                    column_->parentWidget());
            noMatch_->setWordWrap(true);
            noMatch_->setObjectName(QStringLiteral("noMatch"));
            column_->insertWidget(0, noMatch_);
            noMatch_->show();
        }
        noMatch_->setText(qs(ProcessesView::noMatchText(model_.filterText)));
    } else if (noMatch_) {
        dropWidget(noMatch_);
        noMatch_ = nullptr;
    }

    // Every row shown in a visible list would lay the whole list out again (Qt activates the
    // layouts above a widget it shows): the layouts wait until every row is in place, then lay
    // out once, groups first.
    std::vector<QLayout*> pausedGroups;
    std::vector<QLayout*> pausedSections;
    auto pause = [](std::vector<QLayout*>& paused, QLayout* layout) {
        if (!layout->isEnabled()) return;
        layout->setEnabled(false);
        paused.push_back(layout);
    };
    pause(pausedSections, column_);
    for (const SectionRef& section : sections_)
        if (section.widget) pause(pausedSections, section.layout);
    for (const GroupRef& g : groupRefs_)
        if (g.box) pause(pausedGroups, g.layout);

    // The widgets drawn now, by process instance, until they are placed or dropped.
    std::vector<RowRef> old = std::move(rowRefs_);
    rowRefs_.clear();
    std::unordered_multimap<Pid, std::size_t> oldByPid;
    for (std::size_t i = 0; i < old.size(); ++i) oldByPid.emplace(old[i].item.pid, i);
    std::vector<GroupRef> oldGroups = std::move(groupRefs_);
    groupRefs_.clear();

    for (const bool safe : {true, false}) {
        const auto& items = safe ? safeItems : reviewItems;
        if (items.empty()) {
            removeSection(safe);
            continue;
        }
        SectionRef& section = sections_[safe ? 0 : 1];
        if (!section.widget) {
            section = buildSection(safe);
            pause(pausedSections, section.layout);
            // Below the no-match line and the safe section, above the closing stretch.
            const int at = (noMatch_ ? 1 : 0) + (!safe && sections_[0].widget ? 1 : 0);
            column_->insertWidget(at, section.widget);
            section.widget->show();
        }
        if (!safe) section.title->setText(qs(ProcessesView::reviewHeader(items.size())));
        std::vector<QWidget*> groupOrder;
        for (const auto& group : model_.grouped(items)) {
            GroupRef g;
            const auto was = std::find_if(oldGroups.begin(), oldGroups.end(), [&](const auto& o) {
                return o.box && o.safe == safe && o.kind == group.kind;
            });
            if (was != oldGroups.end()) {
                g = std::move(*was);
                *was = GroupRef{};
            } else {
                g = buildGroup(safe, group.kind, section.widget);
                pause(pausedGroups, g.layout);
            }
            updateGroupHeader(g, group);
            FrameGroup shape{safe, group.kind, *g.collapsed, {}};
            std::vector<QWidget*> rowOrder;
            if (*g.collapsed) {
                for (const auto& item : group.items) shape.folded.push_back(withoutFigures(item));
            } else {
                for (const auto& item : group.items) {
                    ProcessRow shown = model_.row(item);
                    // The same instance drawn the same way, apart from its figures, keeps its
                    // widget; anything else it shows differently gets a new one.
                    std::optional<std::size_t> reuse;
                    const auto [first, last] = oldByPid.equal_range(item.pid);
                    for (auto it = first; it != last && !reuse; ++it) {
                        const RowRef& o = old[it->second];
                        if (o.row && o.row->parentWidget() == g.box &&
                            o.item.instance() == item.instance() && o.shown == shown &&
                            withoutFigures(o.item) == withoutFigures(item))
                            reuse = it->second;
                    }
                    RowRef ref;
                    if (reuse) {
                        ref = std::move(old[*reuse]);
                        old[*reuse] = RowRef{};
                        ref.item = item;
                        ref.summary->setFigures(qs(Formatting::cpuString(item.cpuPercent)),
                                                qs(Formatting::ramString(item.rssKB)),
                                                qs(Formatting::ageString(item.elapsed)));
                        ref.summary->setColumns(columns_);
                    } else {
                        ref = buildRow(item, shown, safe, g.box);
                    }
                    rowOrder.push_back(ref.row);
                    listed.push_back({item, std::move(shown)});
                    rowRefs_.push_back(std::move(ref));
                }
            }
            // Rows this group no longer lists leave its layout before the rest is placed.
            for (QWidget* row : g.rows)
                if (std::find(rowOrder.begin(), rowOrder.end(), row) == rowOrder.end())
                    g.layout->removeWidget(row);
            placeInOrder(g.layout, 1, g.rows, rowOrder);
            for (QWidget* row : rowOrder)
                if (row->isHidden()) row->show();  // now, so the rows are laid out at once
            g.rows = std::move(rowOrder);
            groupOrder.push_back(g.box);
            frame.push_back(std::move(shape));
            groupRefs_.push_back(std::move(g));
        }
        for (QWidget* group : section.groups)
            if (std::find(groupOrder.begin(), groupOrder.end(), group) == groupOrder.end())
                section.layout->removeWidget(group);
        placeInOrder(section.layout, 1, section.groups, groupOrder);
        for (QWidget* group : groupOrder)
            if (group->isHidden()) group->show();
        section.groups = std::move(groupOrder);
    }
    for (RowRef& ref : old) dropWidget(ref.row);
    for (GroupRef& g : oldGroups) dropWidget(g.box);
    rowCount_ = static_cast<int>(rowRefs_.size());
    // The layouts above the rows keep their children's sizes until told: without this the list
    // would be measured (fitListHeight) at its old height until the next turn.
    for (const GroupRef& g : groupRefs_) g.box->updateGeometry();
    for (const SectionRef& section : sections_)
        if (section.widget) section.widget->updateGeometry();
    for (auto* paused : {&pausedGroups, &pausedSections}) {
        // The column was paused first: the innermost layouts go first.
        for (auto it = paused->rbegin(); it != paused->rend(); ++it) {
            (*it)->setEnabled(true);
            (*it)->activate();
        }
    }
}

void ProcessesTab::removeSection(bool safe) {
    SectionRef& section = sections_[safe ? 0 : 1];
    if (!section.widget) return;
    dropWidget(section.widget);
    section = {};
    if (safe) {
        safeTitle_ = nullptr;
        reclaimable_ = nullptr;
        cleanAll_ = nullptr;
    }
}

void ProcessesTab::fixTabOrder() {
    std::vector<QWidget*> order;
    if (cleanAll_) order.push_back(cleanAll_);
    std::size_t row = 0;
    for (const GroupRef& g : groupRefs_) {
        order.push_back(g.header);
        for (std::size_t i = 0; i < g.rows.size() && row < rowRefs_.size(); ++i, ++row)
            for (QToolButton* button : rowRefs_[row].actions) order.push_back(button);
    }
    for (std::size_t i = 1; i < order.size(); ++i)
        if (order[i - 1]->nextInFocusChain() != order[i])
            QWidget::setTabOrder(order[i - 1], order[i]);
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

    // The no-match line and the sections go above the stretch (syncSections).
    column->addStretch(1);
    column_ = column;
    scroll_->setWidget(content);
    return scroll_;
}

ProcessesTab::SectionRef ProcessesTab::buildSection(bool safe) {
    const QPalette pal = palette();
    auto* section = new QWidget(column_->parentWidget());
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
            if (targets.empty()) return;
            engine_.cleaning().cleanItems(targets,
                                          [report = reportRefusal()](const CleanSummary& summary) {
                                              report(EngineTexts::cleanActionDialog(summary));
                                          });
        });
        header->addWidget(cleanAll);
        safeTitle_ = title;
        reclaimable_ = reclaim;
        cleanAll_ = cleanAll;
        v->addLayout(header);
        return {section, v, title, {}};
    }
    QLabel* title = Style::label(QString(), headFont, pal.color(QPalette::WindowText), section);
    title->setObjectName(QStringLiteral("sectionTitle"));
    header->addWidget(title);
    header->addStretch(1);
    v->addLayout(header);
    return {section, v, title, {}};
}

ProcessesTab::GroupRef ProcessesTab::buildGroup(bool safe, ProcessKind kind, QWidget* parent) {
    const QPalette pal = palette();
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("group"));
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(4);

    auto* headerButton = new ElidingToolButton(box);
    headerButton->setObjectName(QStringLiteral("groupHeader"));
    headerButton->setProperty("kind", static_cast<int>(kind));
    headerButton->setStyleSheet(flatTextButtonSheet(pal));
    headerButton->setAutoRaise(true);
    headerButton->setCursor(Qt::PointingHandCursor);
    headerButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    headerButton->setIconSize(QSize(10, 10));
    headerButton->setFont(Style::small());
    Style::setTextColor(headerButton, Style::secondary(pal));
    connect(headerButton, &QToolButton::clicked, this, [this, kind] {
        model_.toggleCollapsed(kind);
        rebuild();
        Q_EMIT layoutChanged();
    });
    auto* headerRow = new QHBoxLayout;
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->addWidget(headerButton);
    headerRow->addStretch(1);
    v->addLayout(headerRow);
    GroupRef ref;
    ref.box = box;
    ref.layout = v;
    ref.header = headerButton;
    ref.safe = safe;
    ref.kind = kind;
    return ref;
}

ProcessesTab::RowRef ProcessesTab::buildRow(const ProcessItem& item, const ProcessRow& shown,
                                            bool safe, QWidget* parent) {
    const QPalette pal = palette();
    const ProcessItem copy = item;
    auto* row =
        new RowWidget([this, copy](const QPoint& pos) { showContextMenu(copy, pos); }, parent);
    row->setObjectName(QStringLiteral("row"));
    row->setProperty("pid", item.pid);
    row->setProperty("cleanable", shown.cleanable);
    auto* v = new QVBoxLayout(row);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    auto* line = new QHBoxLayout;
    line->setSpacing(0);
    auto* summary = new RowSummary(item, shown, columns_, row);
    line->addWidget(summary, 1);
    line->addSpacing(6);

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
    line->addWidget(explain);
    RowRef ref{row, item, shown, safe, summary, {explain}, nullptr, std::nullopt};
    if (shown.protectTooltip) {
        auto* protect = new IconButton(shown.showsLock ? Symbol::lock : Symbol::lockOpen,
                                       qs(*shown.protectTooltip), row, 14);
        protect->setObjectName(QStringLiteral("protect"));
        connect(protect, &QToolButton::clicked, this, [this, copy] {
            if (auto list = model_.toggledProtectedProjects(copy)) {
                engine_.settings().setProtectedProjects(*list);
                rebuild();  // the user's own change: shown at once, rows stay where they are
            }
        });
        line->addWidget(protect);
        ref.actions.push_back(protect);
    } else {
        // An empty slot, so explain, hide and kill line up across rows.
        line->addSpacing(explain->width());
    }
    auto* hide = new IconButton(Symbol::hide, QStringLiteral("Ignore for session"), row, 14);
    hide->setObjectName(QStringLiteral("hide"));
    connect(hide, &QToolButton::clicked, this, [this, copy, pidValue] {
        if (model_.isActionable(copy)) engine_.scanCycle().dismiss(pidValue);
    });
    line->addWidget(hide);
    auto* kill = new IconButton(Symbol::clear, qs(ProcessesView::killTooltip(item.pid)), row, 14);
    kill->setObjectName(QStringLiteral("kill"));
    kill->setSymbolColor(Style::red(pal));
    // Acts on the instance this row showed (PID and start time), never on the row's position.
    connect(kill, &QToolButton::clicked, this, [this, copy] {
        // With the figures the row reads now (they may have changed in place since it was built).
        ProcessItem current = copy;
        for (const RowRef& r : rowRefs_)
            if (r.item.instance() == copy.instance()) current = r.item;
        if (model_.isActionable(current)) killRow(current);
    });
    line->addWidget(kill);
    v->addLayout(line);
    // In the order they are on screen, for Left and Right.
    ref.actions.push_back(hide);
    ref.actions.push_back(kill);
    for (QToolButton* button : ref.actions) button->installEventFilter(this);
    if (expanded) {
        ref.details = buildDetails(item);
        ref.shownDetails = model_.details(item);
        v->addWidget(ref.details);
    }
    return ref;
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
