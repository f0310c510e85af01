#pragma once
// The popover's Containers and Cleaned tabs are built elsewhere; the popover only hosts them.
//
// The Containers tab is created afresh every time it is selected and deleted when another tab
// is selected (so it loads its data on each visit). The Cleaned tab is created once, with the
// popover, and lives as long as it. Both are placed inside the popover's 320 px wide column;
// a tab sets its own height (the Containers tab is 360 px tall).

class QWidget;

namespace vorlent::app {

struct AppContext;

QWidget* createContainersTab(AppContext& context, QWidget* parent);
// The header's refresh button while the Containers tab is shown: reload its data. `tab` is the
// widget createContainersTab returned.
void refreshContainersTab(QWidget* tab);

QWidget* createCleanedTab(AppContext& context, QWidget* parent);

}  // namespace vorlent::app
