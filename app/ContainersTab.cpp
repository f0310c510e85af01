#include "ContainersTab.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "AppContext.h"
#include "TabStyle.h"
#include "Tabs.h"
#include "vorlent/engine/ScanEngine.h"

namespace vorlent::app {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// The desktop's icon for a role, tinted when asked (the remove button is red). Without an
// icon theme the glyph stands in, so the button is never blank.
void setIcon(QToolButton* button, const char* themeName, const QString& glyph,
             const QColor& tint = {}) {
    QIcon icon = QIcon::fromTheme(QString::fromLatin1(themeName));
    if (icon.isNull()) {
        button->setText(glyph);
        if (tint.isValid()) {
            QPalette p = button->palette();
            p.setColor(QPalette::ButtonText, tint);
            button->setPalette(p);
        }
        return;
    }
    if (tint.isValid()) {
        QPixmap pixmap = icon.pixmap(16, 16);
        QPainter painter(&pixmap);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), tint);
        painter.end();
        icon = QIcon(pixmap);
    }
    button->setIcon(icon);
}

}  // namespace

ContainersTab::ContainersTab(const AsyncDockerService& docker, QWidget* parent)
    : QWidget(parent), model_(ContainersModel::create(docker)) {
    setObjectName(QStringLiteral("containersTab"));
    setFixedHeight(height);
    stack_ = new QStackedLayout(this);
    emptyPage_ = style::emptyState(QString(), this);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("containerList"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    stack_->addWidget(emptyPage_);
    stack_->addWidget(scroll_);
    // The model announces after each change; the tab redraws from it.
    subscription_ = model_->observe([this] { render(); });
    render();
}

void ContainersTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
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
        emptyPage_->findChild<QLabel*>(QStringLiteral("tabEmptyState"))
            ->setText(qs(ContainersView::bodyText(body)));
        stack_->setCurrentWidget(emptyPage_);
        return;
    }
    // The old list may be the sender of the click that led here: let it go later.
    if (QWidget* old = scroll_->takeWidget()) {
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    scroll_->setWidget(buildList());
    stack_->setCurrentWidget(scroll_);
}

QWidget* ContainersTab::buildList() {
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("containerRows"));
    auto* layout = new QVBoxLayout(list);
    layout->setSpacing(10);
    const QMargins m = layout->contentsMargins();
    layout->setContentsMargins(m.left(), 8, m.right(), 8);
    for (const ComposeGroup& group : model_->composeGroups()) {
        layout->addWidget(buildGroupHeader(group, list));
        for (const Container& c : group.containers) layout->addWidget(buildRow(c, list));
    }
    for (const Container& c : model_->ungrouped()) layout->addWidget(buildRow(c, list));
    layout->addStretch(1);
    return list;
}

QWidget* ContainersTab::buildGroupHeader(const ComposeGroup& group, QWidget* parent) {
    auto* header = new QWidget(parent);
    header->setObjectName(QStringLiteral("composeGroup"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto* symbol =
        new style::Label(QString(), style::Text::smallest, style::Tone::secondary, header);
    const QIcon stack = QIcon::fromTheme(QStringLiteral("view-list-tree"),
                                         QIcon::fromTheme(QStringLiteral("folder")));
    if (stack.isNull())
        symbol->setText(QStringLiteral("▤"));
    else
        symbol->setPixmap(stack.pixmap(12, 12));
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
    if (!c.ports.empty()) {
        auto* ports = new Label(qs(c.ports), Text::smallest, Tone::tertiary, rowWidget,
                                Qt::ElideMiddle, false, true);
        ports->setObjectName(QStringLiteral("ports"));
        left->addWidget(ports);
    }
    row->addLayout(left, 1);

    auto* right = new QVBoxLayout;
    right->setSpacing(2);
    auto* status = new Label(qs(c.status), Text::smallest, Tone::secondary, rowWidget);
    status->setObjectName(QStringLiteral("status"));
    status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    right->addWidget(status, 0, Qt::AlignRight);
    if (auto it = model_->stats().find(c.id); it != model_->stats().end()) {
        auto* usage = new Label(qs(ContainersView::statsLine(it->second)), Text::smallest,
                                Tone::tertiary, rowWidget, Qt::ElideNone, false, true);
        usage->setObjectName(QStringLiteral("stats"));
        right->addWidget(usage, 0, Qt::AlignRight);
    }
    row->addLayout(right);

    // No confirmation, no disabling while a request runs: a second press sends a second one.
    const std::string id = c.id;
    const auto addButton = [&](const char* objectName, const char* icon, const QString& glyph,
                               const std::string& tooltip, QColor tint, auto action) {
        auto* button = new QToolButton(rowWidget);
        button->setObjectName(QString::fromLatin1(objectName));
        button->setAutoRaise(true);
        button->setFocusPolicy(Qt::TabFocus);
        button->setToolTip(qs(tooltip));
        button->setAccessibleName(qs(tooltip));
        setIcon(button, icon, glyph, tint);
        std::weak_ptr<ContainersModel> weak = model_;
        connect(button, &QToolButton::clicked, this, [weak, id, action] {
            if (auto model = weak.lock()) ((*model).*action)(id);
        });
        row->addWidget(button);
    };
    addButton("restart", "view-refresh", QStringLiteral("↻"), ContainersView::restartTooltip(c), {},
              &ContainersModel::restart);
    addButton("stop", "media-playback-stop", QStringLiteral("■"), ContainersView::stopTooltip(c),
              {}, &ContainersModel::stop);
    addButton("remove", "user-trash", QStringLiteral("🗑"), ContainersView::removeTooltip(c),
              QColor(0xd7, 0x3a, 0x3a), &ContainersModel::remove);
    return rowWidget;
}

QWidget* createContainersTab(AppContext& context, QWidget* parent) {
    return new ContainersTab(context.engine->docker(), parent);
}

void refreshContainersTab(QWidget* tab) {
    if (auto* containers = dynamic_cast<ContainersTab*>(tab)) containers->refresh();
}

}  // namespace vorlent::app
