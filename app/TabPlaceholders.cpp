// Stand-ins until the real Containers and Cleaned tabs land; delete this file with them.
#include <QLabel>

#include "Tabs.h"

namespace vorlent::app {

namespace {
QWidget* placeholder(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setMinimumHeight(360);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}
}  // namespace

QWidget* createContainersTab(AppContext&, QWidget* parent) {
    return placeholder(QStringLiteral("No running containers."), parent);
}

void refreshContainersTab(QWidget*) {}

QWidget* createCleanedTab(AppContext&, QWidget* parent) {
    return placeholder(QStringLiteral("Nothing cleaned yet."), parent);
}

}  // namespace vorlent::app
