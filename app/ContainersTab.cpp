/*
 * Draws the containers held by a shared ContainersModel and sends button presses back to it. The
 * constructor stacks two pages, a message and a scroll area, and ties render() to the model's
 * announcements and to palette changes. The first show event starts a load; render() then picks
 * the page and, for a list, builds every row anew, so nothing may be kept in a row widget between
 * updates. The two free functions at the end let callers create and refresh the tab as a plain
 * QWidget.
 */
#include "ContainersTab.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "AppContext.h"
#include "Style.h"
#include "Symbols.h"
#include "TabStyle.h"
#include "Tabs.h"
#include "Theme.h"
#include "vorlent/engine/ScanEngine.h"

namespace vorlent::app {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// Our own SVG for a role, in `color` (the remove button's is red). Theme icons are not used:
// they keep the theme's colours, which a dark theme draws dark on the dark popover.
QIcon roleIcon(const char* resource, const QColor& color) {
    // Three pixel sizes let QIcon serve a 16-pixel button on a scaled display from a larger
    // rendering instead of enlarging the small one.
    QIcon icon;
    for (int size : {16, 24, 32})
        icon.addPixmap(renderSvg(QString::fromLatin1(resource), QSize(size, size), 1.0, color));
    return icon;
}

}  // namespace

ContainersTab::ContainersTab(const AsyncDockerService& docker, QWidget* parent)
    : QWidget(parent), model_(ContainersModel::create(docker)) {
    setObjectName(QStringLiteral("containersTab"));
    // The height is the same for the message and the list, so switching pages does not resize the
    // tab.
    setFixedHeight(height);
    stack_ = new QStackedLayout(this);
    emptyPage_ = style::emptyState(QString(), this);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("containerList"));
    // The list is stretched to the viewport's width; with the horizontal bar off, long texts have
    // to be elided to fit.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Style::slimScrollBar(scroll_);
    // The first page added is the current one, so the message page shows until render() chooses.
    stack_->addWidget(emptyPage_);
    stack_->addWidget(scroll_);
    // The model announces after each change; the tab redraws from it.
    subscription_ = model_->observe([this] { render(); });
    // Drawn again when the colour scheme changes while the app runs: the rows' colours and
    // icons are read from the palette as they are made.
    followPalette(this, [this] { render(); });
}

void ContainersTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Loading waits for the first show, so building the tab requests nothing. Later show events do
    // not load again; that is left to refresh().
    if (loadedOnce_) return;
    loadedOnce_ = true;
    model_->load();
}

void ContainersTab::refresh() {
    model_->load();
}

void ContainersTab::render() {
    const ContainersView::Body body = model_->body();
    if (body != ContainersView::Body::list) {
        // The name must match that of the label inside the page made by style::emptyState, because
        // the result is used without a null check.
        emptyPage_->findChild<QLabel*>(QStringLiteral("tabEmptyState"))
            ->setText(qs(ContainersView::bodyText(body)));
        // An earlier list stays in the scroll area behind this page until the next render() with a
        // list replaces it.
        stack_->setCurrentWidget(emptyPage_);
        return;
    }
    // The old list may be the sender of the click that led here: let it go later.
    if (QWidget* old = scroll_->takeWidget()) {
        // takeWidget() passes ownership to this method, so the old list must be destroyed here. It
        // is hidden first because a widget without a parent counts as a window of its own.
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    scroll_->setWidget(buildList());
    stack_->setCurrentWidget(scroll_);
}

QWidget* ContainersTab::buildList() {
    // Created without a parent: setWidget() in render() takes ownership.
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("containerRows"));
    auto* layout = new QVBoxLayout(list);
    layout->setSpacing(10);
    // The side margins stay those of the widget style; only top and bottom are fixed.
    const QMargins m = layout->contentsMargins();
    layout->setContentsMargins(m.left(), 8, m.right(), 8);
    for (const ComposeGroup& group : model_->composeGroups()) {
        layout->addWidget(buildGroupHeader(group, list));
        for (const Container& c : group.containers) layout->addWidget(buildRow(c, list));
    }
    for (const Container& c : model_->ungrouped()) layout->addWidget(buildRow(c, list));
    // Takes up the spare height, so a few rows stay together at the top instead of spreading over
    // the viewport.
    layout->addStretch(1);
    return list;
}

QWidget* ContainersTab::buildGroupHeader(const ComposeGroup& group, QWidget* parent) {
    auto* header = new QWidget(parent);
    header->setObjectName(QStringLiteral("composeGroup"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto* symbol = new QLabel(header);
    // The smallest rendering is 16 pixels, so on an unscaled display the 12-pixel pixmap is scaled
    // down from it.
    symbol->setPixmap(
        roleIcon(":/icons/sym-container-stack.svg", style::color(palette(), style::Tone::secondary))
            .pixmap(12, 12));
    row->addWidget(symbol);
    auto* title = new style::Label(qs(ContainersView::groupHeader(group)), style::Text::small,
                                   style::Tone::secondary, header);
    title->setObjectName(QStringLiteral("groupTitle"));
    row->addWidget(title);
    row->addStretch(1);
    return header;
}

QWidget* ContainersTab::buildRow(const Container& c, QWidget* parent) {
    using style::Label;
    using style::Text;
    using style::Tone;
    auto* rowWidget = new QWidget(parent);
    rowWidget->setObjectName(QStringLiteral("containerRow"));
    // All rows share one object name; this property tells them apart.
    rowWidget->setProperty("containerId", qs(c.id));
    auto* row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(0, 0, 0, 0);

    auto* left = new QVBoxLayout;
    left->setSpacing(2);
    auto* name =
        new Label(qs(c.name), Text::small, Tone::primary, rowWidget, Qt::ElideMiddle, true);
    name->setObjectName(QStringLiteral("name"));
    left->addWidget(name);
    auto* image =
        new Label(qs(c.image), Text::smallest, Tone::secondary, rowWidget, Qt::ElideMiddle);
    image->setObjectName(QStringLiteral("image"));
    left->addWidget(image);
    // Without ports the line is left out altogether, which makes the row shorter.
    if (!c.ports.empty()) {
        auto* ports = new Label(qs(c.ports), Text::smallest, Tone::tertiary, rowWidget,
                                Qt::ElideMiddle, false, true);
        ports->setObjectName(QStringLiteral("ports"));
        left->addWidget(ports);
    }
    // The stretch of 1 gives spare width to this column, while the status column and the buttons
    // get none.
    row->addLayout(left, 1);

    auto* right = new QVBoxLayout;
    right->setSpacing(2);
    auto* status = new Label(qs(c.status), Text::smallest, Tone::secondary, rowWidget);
    status->setObjectName(QStringLiteral("status"));
    status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    right->addWidget(status, 0, Qt::AlignRight);
    // The statistics may not hold this container yet. The row then goes without the line, and a
    // later render() adds it once the model has the figures.
    if (auto it = model_->stats().find(c.id); it != model_->stats().end()) {
        auto* usage = new Label(qs(ContainersView::statsLine(it->second)), Text::smallest,
                                Tone::tertiary, rowWidget, Qt::ElideNone, false, true);
        usage->setObjectName(QStringLiteral("stats"));
        right->addWidget(usage, 0, Qt::AlignRight);
    }
    row->addLayout(right);

    // No confirmation, no disabling while a request runs: a second press sends a second one.
    const std::string id = c.id;
    // The buttons differ only in these arguments; `action` is a pointer to the ContainersModel
    // method that receives the container's id.
    const auto addButton = [&](const char* objectName, const char* resource,
                               const std::string& tooltip, bool red, auto action) {
        auto* button = new QToolButton(rowWidget);
        button->setObjectName(QString::fromLatin1(objectName));
        button->setAutoRaise(true);
        // The button can be reached with the Tab key, but a click does not move the focus to it.
        button->setFocusPolicy(Qt::TabFocus);
        button->setToolTip(qs(tooltip));
        // The button shows only an icon, so assistive tools need the tooltip's text as its name.
        button->setAccessibleName(qs(tooltip));
        const QColor color = red ? Style::red(palette()) : palette().color(QPalette::ButtonText);
        button->setIcon(roleIcon(resource, color));
        button->setIconSize(QSize(16, 16));
        // The handler holds a weak pointer, so it does not extend the model's life, and its own
        // copy of the id, because `c` may be gone by the time of the click. The locked pointer
        // keeps the model alive during the call.
        std::weak_ptr<ContainersModel> weak = model_;
        connect(button, &QToolButton::clicked, this, [weak, id, action] {
            if (auto model = weak.lock()) ((*model).*action)(id);
        });
        row->addWidget(button);
    };
    addButton("restart", ":/icons/sym-container-restart.svg", ContainersView::restartTooltip(c),
              false, &ContainersModel::restart);
    addButton("stop", ":/icons/sym-container-stop.svg", ContainersView::stopTooltip(c), false,
              &ContainersModel::stop);
    addButton("remove", ":/icons/sym-container-remove.svg", ContainersView::removeTooltip(c), true,
              &ContainersModel::remove);
    return rowWidget;
}

QWidget* createContainersTab(AppContext& context, QWidget* parent) {
    return new ContainersTab(context.engine->docker(), parent);
}

void refreshContainersTab(QWidget* tab) {
    // A null pointer or a widget of another type fails the cast and is ignored.
    if (auto* containers = dynamic_cast<ContainersTab*>(tab)) containers->refresh();
}

}  // namespace vorlent::app
