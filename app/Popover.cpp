#include "Popover.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QScreen>
#include <QShortcut>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "AppContext.h"
#include "PopoverPlacement.h"
#include "ProcessesTab.h"
#include "Style.h"
#include "Tabs.h"
#include "Theme.h"
#include "Widgets.h"
#include "vorlent/engine/ScanEngine.h"

namespace vorlent::app {

namespace {
constexpr int popoverWidth = 320;
constexpr int frameMargin = 1;  // the popup's hairline border
}  // namespace

PopoverContent::PopoverContent(AppContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      model_(std::make_unique<ProcessesModel>(*context.engine)) {
    setFixedWidth(popoverWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const QPalette pal = palette();

    // Header.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 8, 8, 8);
    header->setSpacing(4);
    header->setSpacing(2);
    QLabel* title = Style::label(QStringLiteral("Vorlent"), Style::headline(),
                                 pal.color(QPalette::WindowText), this);
    followPalette(title, [title] {
        Style::setTextColor(title, QApplication::palette().color(QPalette::WindowText));
    });
    header->addWidget(title);
    header->addStretch(1);
    refresh_ = new IconButton(Symbol::refresh, QString(), this);
    refresh_->setObjectName(QStringLiteral("refresh"));
    connect(refresh_, &QToolButton::clicked, this, [this] {
        model_->refreshPressed(*context_.engine);
        if (model_->selectedTab == Tab::containers && containers_)
            refreshContainersTab(containers_);
    });
    header->addWidget(refresh_);
    auto* gear = new IconButton(Symbol::settings, QStringLiteral("Settings"), this);
    gear->setObjectName(QStringLiteral("settings"));
    connect(gear, &QToolButton::clicked, this, [this] {
        if (context_.showSettings) context_.showSettings();
    });
    header->addWidget(gear);
    auto* power = new IconButton(Symbol::power, QStringLiteral("Quit Vorlent"), this);
    power->setObjectName(QStringLiteral("quit"));
    connect(power, &QToolButton::clicked, this, [this] {
        if (context_.quit) context_.quit();
    });
    header->addWidget(power);
    column->addLayout(header);
    column->addWidget(divider(this));

    // Tab picker.
    tabs_ = new SegmentedControl(
        {QStringLiteral("Processes"), QStringLiteral("Containers"), QStringLiteral("Cleaned")},
        this);
    auto* tabsRow = new QHBoxLayout;
    tabsRow->setContentsMargins(12, 8, 12, 8);
    tabsRow->addWidget(tabs_);
    column->addLayout(tabsRow);
    connect(tabs_, &SegmentedControl::currentChanged, this,
            [this](int index) { selectTab(static_cast<Tab>(index)); });

    // Filter field.
    search_ = new QWidget(this);
    search_->setObjectName(QStringLiteral("search"));
    auto* searchOuter = new QHBoxLayout(search_);
    searchOuter->setContentsMargins(12, 0, 12, 6);
    auto* box = new QFrame(search_);
    box->setObjectName(QStringLiteral("searchBox"));
    auto* glass = new QLabel(box);
    // The field's border stays visible on light and dark palettes alike.
    followPalette(box, [box, glass] {
        const QPalette now = QApplication::palette();
        box->setStyleSheet(
            QStringLiteral("#searchBox { background: %1; border: 1px solid %2; "
                           "border-radius: 6px; }")
                .arg(now.color(QPalette::Base).name(), Style::fieldBorder(now).name()));
        glass->setPixmap(symbolIcon(Symbol::search, Style::secondary(now)).pixmap(QSize(14, 14)));
    });
    auto* boxRow = new QHBoxLayout(box);
    boxRow->setContentsMargins(6, 2, 2, 2);
    boxRow->setSpacing(4);
    boxRow->addWidget(glass);
    filter_ = new QLineEdit(box);
    filter_->setObjectName(QStringLiteral("filter"));
    filter_->setFrame(false);
    filter_->setPlaceholderText(QString::fromUtf8(ProcessesView::filterPlaceholder));
    filter_->setFont(Style::small());
    followPalette(filter_, [this] {
        const QPalette now = QApplication::palette();
        // Set here, not left to the style sheet's palette, which keeps the colours of the
        // palette it was polished with.
        QPalette own = filter_->palette();
        own.setColor(QPalette::Text, now.color(QPalette::Text));
        own.setColor(QPalette::PlaceholderText, Style::tertiary(now));
        filter_->setPalette(own);
        filter_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; color: %1; }")
                                   .arg(now.color(QPalette::Text).name()));
    });
    boxRow->addWidget(filter_, 1);
    clearFilter_ = new IconButton(Symbol::clear, QStringLiteral("Clear filter"), box, 14);
    clearFilter_->setObjectName(QStringLiteral("clearFilter"));
    // Its room is kept while hidden, so the field neither grows nor narrows when text is typed.
    QSizePolicy keep = clearFilter_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    clearFilter_->setSizePolicy(keep);
    clearFilter_->setVisible(false);
    boxRow->addWidget(clearFilter_);
    searchOuter->addWidget(box);
    column->addWidget(search_);
    connect(filter_, &QLineEdit::textChanged, this, [this](const QString& text) {
        model_->filterText = text.toStdString();
        clearFilter_->setVisible(!text.isEmpty());
        processes_->rebuild();
        updateSoleKill();
        Q_EMIT sizeChanged();
    });
    filter_->installEventFilter(this);
    connect(clearFilter_, &QToolButton::clicked, filter_, &QLineEdit::clear);

    // Tabs.
    auto* stackHost = new QWidget(this);
    // One page shown at a time; hidden pages take no room, so the popover's height follows the
    // shown tab.
    stack_ = new QVBoxLayout(stackHost);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(0);
    processes_ = new ProcessesTab(*context_.engine, *model_, stackHost);
    connect(processes_, &ProcessesTab::layoutChanged, this, &PopoverContent::sizeChanged);
    connect(processes_, &ProcessesTab::layoutChanged, this, [this] {
        if (soleKill_) updateSoleKill();
    });
    stack_->addWidget(processes_);
    containersHost_ = new QWidget(stackHost);
    auto* containersLayout = new QVBoxLayout(containersHost_);
    containersLayout->setContentsMargins(0, 0, 0, 0);
    stack_->addWidget(containersHost_);
    cleaned_ = createCleanedTab(context_, stackHost);
    stack_->addWidget(cleaned_);
    // The rows below are from the last good scan; say so rather than let them pass for now.
    scanFailure_ = Style::label(QString(), Style::small(), Style::red(pal), this);
    scanFailure_->setObjectName(QStringLiteral("scanFailure"));
    scanFailure_->setWordWrap(true);
    scanFailure_->setContentsMargins(12, 4, 12, 4);
    scanFailure_->setVisible(false);
    column->addWidget(scanFailure_);
    followPalette(this, [this] {
        Style::setTextColor(scanFailure_, Style::red(QApplication::palette()));
        if (notice_) Style::setTextColor(notice_, Style::red(QApplication::palette()));
        processes_->rebuild();
    });
    column->addWidget(stackHost);
    connect(processes_, &ProcessesTab::actionFailed, this, &PopoverContent::showNotice);

    // Failures of the user's own actions, below the tabs (so no row moves for it).
    notice_ = Style::label(QString(), Style::small(), Style::red(pal), this);
    notice_->setObjectName(QStringLiteral("notice"));
    notice_->setWordWrap(true);
    notice_->setContentsMargins(12, 4, 12, 8);
    notice_->setVisible(false);
    column->addWidget(notice_);
    noticeTimer_ = new QTimer(this);
    noticeTimer_->setSingleShot(true);
    noticeTimer_->setInterval(10000);
    connect(noticeTimer_, &QTimer::timeout, this, [this] {
        notice_->setVisible(false);
        Q_EMIT sizeChanged();
    });

    // Ctrl+Backspace kills the only cleanable process (the filter field handles the key
    // itself while it has focus, see eventFilter).
    soleKill_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Backspace), this);
    soleKill_->setContext(Qt::WindowShortcut);
    connect(soleKill_, &QShortcut::activated, this, &PopoverContent::killSoleCleanable);

    showPage(Tab::processes);

    engineSubscription_ = context_.engine->subscribe([this](const ScanEngine::Changes& changes) {
        // A finished scan decides afresh which groups start folded.
        if (changes.contains(ScanEngine::Field::isScanning) &&
            !context_.engine->scanCycle().isScanning())
            model_->initCollapsedKinds();
        refreshNow();
    });
    refreshNow();
}

void PopoverContent::refreshNow() {
    // The tab takes the scan first (or holds it): the search field follows the rows shown.
    processes_->engineChanged();
    const auto& failure = context_.engine->scanCycle().scanFailure();
    scanFailure_->setText(
        failure ? QStringLiteral("Scan failed: ") + QString::fromStdString(*failure) : QString());
    scanFailure_->setVisible(failure.has_value());
    updateHeader();
    updateSearchField();
    updateSoleKill();
    Q_EMIT sizeChanged();
}

std::optional<ProcessItem> PopoverContent::soleCleanable() const {
    if (model_->selectedTab != Tab::processes) return std::nullopt;
    const auto items = model_->sweepableSafeItems();
    if (items.size() != 1) return std::nullopt;
    // A folded group's rows are not on screen.
    if (model_->isCollapsed(items.front().kind)) return std::nullopt;
    return items.front();
}

void PopoverContent::updateSoleKill() {
    soleKill_->setEnabled(soleCleanable().has_value());
}

void PopoverContent::killSoleCleanable() {
    // Decided from the list as it is on screen at this moment, not from a later scan.
    auto item = soleCleanable();
    if (!item) return;
    QPointer<PopoverContent> self(this);
    context_.engine->cleaning().killItem(*item, [self](const std::string& message) {
        if (self) self->showNotice(QString::fromStdString(message));
    });
}

bool PopoverContent::eventFilter(QObject* watched, QEvent* event) {
    if (watched != filter_ ||
        (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress))
        return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    const bool ctrlBackspace = key->key() == Qt::Key_Backspace &&
                               (key->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
    if (!ctrlBackspace) return QWidget::eventFilter(watched, event);
    // The field always claims the key, so the window's shortcut never fires as well.
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    // Text before the cursor (or a selection): the field deletes a word, and nothing ends.
    if (filter_->cursorPosition() > 0 || filter_->hasSelectedText()) return false;
    // Nothing to delete: the key is the sole-kill shortcut.
    killSoleCleanable();
    return true;
}

void PopoverContent::showNotice(const QString& message) {
    notice_->setText(message);
    notice_->setVisible(true);
    noticeTimer_->start();
    Q_EMIT sizeChanged();
}

void PopoverContent::updateHeader() {
    refresh_->setToolTipText(
        QString::fromStdString(ProcessesView::refreshTooltip(model_->selectedTab)));
    refresh_->setEnabled(ProcessesView::refreshEnabled(model_->selectedTab));
}

void PopoverContent::updateSearchField() {
    const bool wasShown = search_->isVisibleTo(this);
    const bool shown = model_->showsSearchField();
    search_->setVisible(shown);
    // The first scan's results arrive after the popover opened: focus the field then.
    if (shown && !wasShown && window()->isVisible() && !QApplication::focusWidget()) focusFilter();
}

void PopoverContent::selectTab(Tab tab) {
    if (tabs_->currentIndex() != static_cast<int>(tab)) {
        tabs_->setCurrentIndex(static_cast<int>(tab));  // re-enters through currentChanged
        return;
    }
    const Tab previous = model_->selectedTab;
    model_->selectedTab = tab;
    if (previous == Tab::containers && tab != Tab::containers && containers_) {
        containers_->hide();
        containers_->deleteLater();
        containers_ = nullptr;
    }
    if (tab == Tab::containers && !containers_) {
        containers_ = createContainersTab(context_, containersHost_);
        containersHost_->layout()->addWidget(containers_);
    }
    showPage(tab);
    updateHeader();
    updateSearchField();
    updateSoleKill();
    Q_EMIT sizeChanged();
}

void PopoverContent::showPage(Tab tab) {
    processes_->setVisible(tab == Tab::processes);
    containersHost_->setVisible(tab == Tab::containers);
    cleaned_->setVisible(tab == Tab::cleaned);
}

void PopoverContent::prepareToShow() {
    if (model_->selectedTab == Tab::processes) processes_->prepareToShow();
}

void PopoverContent::appeared() {
    context_.engine->scanCycle().scan();
}

void PopoverContent::focusFilter() {
    // Typing right after opening filters the list.
    if (search_->isVisibleTo(this)) filter_->setFocus(Qt::PopupFocusReason);
}

void PopoverContent::disappeared() {
    model_->onPopoverClosed();
    filter_->clear();
    processes_->releaseHolds();
    noticeTimer_->stop();
    notice_->setVisible(false);
}

PopoverWindow::PopoverWindow(AppContext& context)
    : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint) {
    // Square corners: without a compositor (plain X11, XFCE) a translucent popup would show
    // black where rounded corners leave it empty.
    setWindowTitle(QStringLiteral("Vorlent"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(frameMargin, frameMargin, frameMargin, frameMargin);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    content_ = new PopoverContent(context, this);
    layout->addWidget(content_);
    connect(content_, &PopoverContent::sizeChanged, this, [this] {
        if (isVisible()) {
            adjustSize();
            place();
            QTimer::singleShot(0, this, &PopoverWindow::writeProbe);
        }
    });
}

void PopoverWindow::toggle(const QRect& anchor) {
    if (isVisible()) {
        hide();
        return;
    }
    if (closedMomentsAgo()) return;
    showAt(anchor);
}

void PopoverWindow::showAt(const QRect& anchor) {
    anchor_ = anchor;
    // While closed the content follows the engine without building rows: they are built (or
    // their figures updated) now, before the popover takes its size.
    content_->prepareToShow();
    adjustSize();
    place();
    show();
    raise();
    activateWindow();
}

bool PopoverWindow::closedMomentsAgo() const {
    return sinceClose_.isValid() && sinceClose_.elapsed() < 300;
}

void PopoverWindow::place() {
    QScreen* screen = QGuiApplication::screenAt(anchor_.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect geometry = popoverGeometry(anchor_, sizeHint().expandedTo(size()),
                                           screen->geometry(), screen->availableGeometry());
    move(geometry.topLeft());
}

void PopoverWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    content_->appeared();
    content_->focusFilter();
    Q_EMIT opened();
    QTimer::singleShot(0, this, &PopoverWindow::writeProbe);
}

// For the end-to-end test, which drives the real popover under Xvfb with xdotool: with
// VORLENT_TRAY_PROBE set, where the popover and each row's kill button are on screen.
void PopoverWindow::writeProbe() {
    static const QString path = qEnvironmentVariable("VORLENT_TRAY_PROBE");
    if (path.isEmpty()) return;
    QString out;
    if (isVisible()) {
        const QRect g = geometry();
        out += QStringLiteral("popover %1 %2 %3 %4\n")
                   .arg(g.x())
                   .arg(g.y())
                   .arg(g.width())
                   .arg(g.height());
        if (auto* filter = content_->findChild<QLineEdit*>(QStringLiteral("filter"))) {
            QWidget* focus = QApplication::focusWidget();
            out += QStringLiteral("filter %1 focus %2 text %3\n")
                       .arg(filter->cursorPosition())
                       .arg(focus ? focus->objectName() : QStringLiteral("-"))
                       .arg(filter->text());
        }
        for (QWidget* header : content_->findChildren<QWidget*>(QStringLiteral("groupHeader"))) {
            if (!header->isVisibleTo(this)) continue;
            const QPoint c = header->mapToGlobal(header->rect().center());
            out += QStringLiteral("group %1 %2 %3\n")
                       .arg(header->property("collapsed").toBool() ? QStringLiteral("collapsed")
                                                                   : QStringLiteral("expanded"))
                       .arg(c.x())
                       .arg(c.y());
        }
        for (QWidget* row : content_->findChildren<QWidget*>(QStringLiteral("row"))) {
            if (!row->isVisibleTo(this)) continue;
            auto* kill = row->findChild<QWidget*>(QStringLiteral("kill"));
            if (!kill) continue;
            const QPoint c = kill->mapToGlobal(kill->rect().center());
            const QString state = row->property("state").toString();
            out += QStringLiteral("row %1 kill %2 %3 %4 %5\n")
                       .arg(row->property("pid").toInt())
                       .arg(c.x())
                       .arg(c.y())
                       .arg(row->property("cleanable").toBool() ? QStringLiteral("cleanable")
                                                                : QStringLiteral("review"))
                       .arg(state.isEmpty() ? QStringLiteral("live") : state);
        }
    } else {
        out += QStringLiteral("closed\n");
    }
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(out.toUtf8());
        file.commit();
    }
}

void PopoverWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The list grows and shrinks with its rows: above a bottom panel the popover keeps its
    // bottom edge at the panel, so it moves as it resizes.
    if (!isVisible()) return;
    place();
    QTimer::singleShot(0, this, &PopoverWindow::writeProbe);
}

void PopoverWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    sinceClose_.start();
    content_->disappeared();
    writeProbe();
    Q_EMIT closed();
}

void PopoverWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QColor window = palette().color(QPalette::Window);
    QColor border = palette().color(QPalette::WindowText);
    border.setAlphaF(0.25);
    p.fillRect(rect(), window);
    p.setPen(QPen(border, 1));
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

}  // namespace vorlent::app
