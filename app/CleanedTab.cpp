/*
 * Draws the clean log as one of two stacked pages: an empty-state message, or a scrolled column of
 * totals, kind chips and recent rows. Nothing is updated in place: render() discards the old
 * content and buildContent() makes a new widget tree from the store's events and the clock. Store
 * changes reach render() through the subscription and scheduleRender(), while showing the tab
 * calls it directly. Changes that arrive while the tab is hidden are ignored, because the next
 * show draws from the store anyway.
 */
#include "CleanedTab.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "AppContext.h"
#include "Style.h"
#include "TabStyle.h"
#include "Tabs.h"
#include "vorlent/engine/CleanLogStore.h"
#include "vorlent/engine/CleanedView.h"
#include "vorlent/engine/ScanEngine.h"

namespace vorlent::app {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// A kind count in a small tinted capsule.
QWidget* chip(const QString& text, QWidget* parent) {
    auto* label = new style::Label(text, style::Text::smallest, style::Tone::secondary, parent);
    label->setObjectName(QStringLiteral("kindChip"));
    // The tint is the palette's secondary colour at alpha 31 of 255, about 12 percent. Its numbers
    // are fixed in the style sheet here, so a palette change reaches the capsule only when a later
    // render builds a new chip.
    const QColor tint = style::color(label->palette(), style::Tone::secondary);
    label->setStyleSheet(QStringLiteral("QLabel { background: rgba(%1, %2, %3, 31); "
                                        "border-radius: 4px; padding: 2px 5px; }")
                             .arg(tint.red())
                             .arg(tint.green())
                             .arg(tint.blue()));
    return label;
}

}  // namespace

CleanedTab::CleanedTab(const CleanLogStore& store, QWidget* parent, Clock clock)
    : QWidget(parent), store_(store), clock_(std::move(clock)) {
    // Calling an empty std::function throws, so the fallback must be set before render() at the
    // end of this constructor, which reads the clock when the log has events.
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
    setObjectName(QStringLiteral("cleanedTab"));
    setFixedHeight(height);
    stack_ = new QStackedLayout(this);
    emptyPage_ = style::emptyState(qs(CleanedView::emptyText), this);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("cleanedScroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Style::slimScrollBar(scroll_);
    stack_->addWidget(emptyPage_);
    stack_->addWidget(scroll_);
    subscription_ = store_.observe([this] { scheduleRender(); });
    render();
}

void CleanedTab::scheduleRender() {
    // Three store changes in one turn queue one timer, as renderQueued_ turns the second and third
    // away. Visibility is tested again when the timer fires, since the tab may have been hidden in
    // between.
    if (!isVisible() || renderQueued_) return;
    renderQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        renderQueued_ = false;
        if (isVisible()) render();
    });
}

// The tab lives as long as the popover: reopening it on this tab recomputes the times.
void CleanedTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    render();
}

void CleanedTab::render() {
    ++renders_;
    // takeWidget() hands ownership back, so the old tree must be freed here or each redraw would
    // leak one. deleteLater() puts that off until control is back in the event loop.
    if (QWidget* old = scroll_->takeWidget()) {
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    // The whole log is tested, not just the window of the statistics, so a log with only old
    // events still gets the full page.
    if (store_.events().empty()) {
        stack_->setCurrentWidget(emptyPage_);
        return;
    }
    scroll_->setWidget(buildContent());
    stack_->setCurrentWidget(scroll_);
}

QWidget* CleanedTab::buildContent() {
    using style::Label;
    using style::Text;
    using style::Tone;
    // One reading of the clock serves the strip and every row, so their times agree within a
    // drawing.
    const Timestamp now = clock_();
    const auto& events = store_.events();

    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("cleanedContent"));
    auto* column = new QVBoxLayout(content);
    column->setSpacing(14);
    const QMargins m = column->contentsMargins();
    column->setContentsMargins(m.left(), 8, m.right(), 8);

    // Statistics strip.
    const CleanedView::StatsStrip strip = CleanedView::statsStrip(events, now);
    auto* stats = new QVBoxLayout;
    stats->setSpacing(6);
    stats->addWidget(new Label(qs(CleanedView::statsTitle), Text::subheadline, Tone::primary,
                               content, Qt::ElideNone, true));
    auto* totals = new QHBoxLayout;
    totals->setSpacing(6);
    auto* count = new Label(qs(strip.countText), Text::small, Tone::secondary, content);
    count->setObjectName(QStringLiteral("cleanedCount"));
    totals->addWidget(count);
    totals->addWidget(new Label(QStringLiteral("·"), Text::small, Tone::tertiary, content));
    auto* reclaimed = new Label(qs(strip.reclaimedText), Text::small, Tone::secondary, content);
    reclaimed->setObjectName(QStringLiteral("reclaimed"));
    totals->addWidget(reclaimed);
    totals->addStretch(1);
    stats->addLayout(totals);
    // Without chips no row is added, which avoids an extra 6 pixel gap under the totals.
    if (!strip.kindChips.empty()) {
        auto* chips = new QHBoxLayout;
        chips->setSpacing(6);
        for (const std::string& text : strip.kindChips) chips->addWidget(chip(qs(text), content));
        chips->addStretch(1);
        stats->addLayout(chips);
    }
    column->addLayout(stats);

    // Recent section, newest first.
    auto* recent = new QVBoxLayout;
    recent->setSpacing(8);
    recent->addWidget(new Label(qs(CleanedView::recentTitle), Text::subheadline, Tone::primary,
                                content, Qt::ElideNone, true));
    for (const CleanEvent& event : CleanedView::recentEvents(events)) {
        const CleanedView::RecentRow r = CleanedView::recentRow(event, now);
        auto* rowWidget = new QWidget(content);
        rowWidget->setObjectName(QStringLiteral("recentRow"));
        auto* row = new QHBoxLayout(rowWidget);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        auto* left = new QVBoxLayout;
        left->setSpacing(2);
        auto* name =
            new Label(qs(r.name), Text::small, Tone::primary, rowWidget, Qt::ElideNone, true);
        name->setObjectName(QStringLiteral("name"));
        left->addWidget(name);
        auto* project = new Label(qs(r.projectLabel), Text::smallest, Tone::secondary, rowWidget,
                                  Qt::ElideMiddle);
        project->setObjectName(QStringLiteral("project"));
        left->addWidget(project);
        // Stretch 1 gives this column the spare width and pushes the memory and time labels to the
        // right edge.
        row->addLayout(left, 1);
        auto* ram = new Label(qs(r.ram), Text::smallest, Tone::secondary, rowWidget);
        ram->setObjectName(QStringLiteral("ram"));
        ram->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        ram->setFixedWidth(48);
        row->addWidget(ram, 0, Qt::AlignVCenter);
        auto* when = new Label(qs(r.relativeTime), Text::smallest, Tone::tertiary, rowWidget);
        when->setObjectName(QStringLiteral("when"));
        row->addWidget(when, 0, Qt::AlignVCenter);
        recent->addWidget(rowWidget);
    }
    column->addLayout(recent);
    // The scroll area stretches its content to the viewport; this takes up the surplus height, so
    // a few rows stay at the top instead of spreading out.
    column->addStretch(1);
    return content;
}

QWidget* createCleanedTab(AppContext& context, QWidget* parent) {
    // context.engine must be set by now, as it is dereferenced here and the tab keeps a reference
    // to its log.
    return new CleanedTab(context.engine->cleanLog(), parent);
}

}  // namespace vorlent::app
