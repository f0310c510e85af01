// The popover: where it opens, what its header and Processes tab show for given engine states,
// and that its buttons reach the engine.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

#include "AppFixtures.h"
#include "Popover.h"
#include "PopoverPlacement.h"
#include "ProcessesTab.h"
#include "Widgets.h"

using namespace vorlent;
using namespace vorlent::app;
using vorlent::testing::makeItem;

TEST(PopoverPlacement, OpensAtTheIconInsideTheAvailableArea) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize size(322, 500);
    struct Case {
        const char* name;
        QRect anchor, available;
        QPoint expected;
    };
    const Case cases[] = {
        // Top panel, icon near the middle: centred under it, below the panel.
        {"top", QRect(1000, 4, 24, 24), QRect(0, 32, 1920, 1048), QPoint(1011 - 161, 32 + 4)},
        // Top-right corner: pushed left to stay on screen.
        {"top-right", QRect(1890, 4, 24, 24), QRect(0, 32, 1920, 1048), QPoint(1920 - 322, 36)},
        // Bottom panel: above the icon.
        {"bottom", QRect(900, 1050, 24, 24), QRect(0, 0, 1920, 1044),
         QPoint(911 - 161, 1044 - 4 - 500)},
        // A click position (no icon geometry) on a bottom-left panel.
        {"click", QRect(10, 1070, 1, 1), QRect(0, 0, 1920, 1044), QPoint(0, 1044 - 4 - 500)},
    };
    for (const auto& c : cases) {
        const QRect r = popoverGeometry(c.anchor, size, screen, c.available);
        EXPECT_EQ(r.topLeft(), c.expected) << c.name;
        EXPECT_TRUE(c.available.contains(r)) << c.name;
    }
    // Taller than the screen: the top stays visible.
    const QRect tall = popoverGeometry(QRect(500, 1050, 24, 24), QSize(322, 1200), screen,
                                       QRect(0, 0, 1920, 1044));
    EXPECT_EQ(tall.top(), 0);
}

TEST(PopoverPlacement, AnchorsAtTheBestKnownPlaceOfTheClick) {
    const QRect screen(0, 0, 1920, 1080);
    const QRect topPanel(0, 32, 1920, 1048);
    const QRect bottomPanel(0, 0, 1920, 1044);
    const QRect icon(1800, 4, 24, 24);
    struct Case {
        const char* name;
        AnchorSources sources;
        QRect available;
        QRect expected;
    };
    const Case cases[] = {
        {"host click first",
         {QPoint(1700, 10), icon, QPoint(5, 5)},
         topPanel,
         QRect(QPoint(1700, 10), QSize(1, 1))},
        {"unknown host click (0,0): the icon", {QPoint(0, 0), icon, QPoint(5, 5)}, topPanel, icon},
        {"empty icon geometry: the pointer on the panel",
         {{}, QRect(), QPoint(1500, 12)},
         topPanel,
         QRect(QPoint(1500, 12), QSize(1, 1))},
        // A menu item below the panel.
        {"pointer off the panels: top-right corner",
         {{}, {}, QPoint(960, 540)},
         topPanel,
         QRect(QPoint(1919, 32), QSize(1, 1))},
        {"no panel reserves room: the pointer",
         {{}, {}, QPoint(30, 12)},
         screen,
         QRect(QPoint(30, 12), QSize(1, 1))},
        // XWayland (no pointer to trust) without known panels.
        {"nothing known: top-right corner, below room for a panel",
         {},
         screen,
         QRect(QPoint(1919, 0), QSize(1, unknownPanelHeight))},
        {"--show, bottom panel: above it on the right",
         {},
         bottomPanel,
         QRect(QPoint(1919, 1043), QSize(1, 1))},
        {"--show with a known icon: the icon", {{}, icon, {}}, topPanel, icon},
    };
    const QSize size(322, 500);
    for (const auto& c : cases) {
        const QRect anchor = popoverAnchor(c.sources, screen, c.available);
        EXPECT_EQ(anchor, c.expected) << c.name;
        // Wherever the anchor, the popover stays out of the panels.
        EXPECT_TRUE(c.available.contains(popoverGeometry(anchor, size, screen, c.available)))
            << c.name;
    }
}

class PopoverTest : public ::testing::Test {
  protected:
    apptest::AppWorld w;
    PopoverContent content{w.context};

    // On screen: the Processes tab builds no rows while it is not.
    void SetUp() override { content.show(); }

    QString text(const char* name, int index = 0) {
        const auto labels = content.findChildren<QLabel*>(QString::fromLatin1(name));
        return index < labels.size() ? labels[index]->text() : QStringLiteral("<none>");
    }
    bool searchShown() { return content.findChild<QWidget*>("search")->isVisibleTo(&content); }
    QToolButton* button(const char* name) { return content.findChild<QToolButton*>(name); }
    void refresh() {
        apptest::AppWorld::processEvents();
        content.refreshNow();
    }
    std::vector<Pid> rowPids() {
        std::vector<Pid> pids;
        for (QWidget* row : content.findChildren<QWidget*>("row"))
            if (row->isVisibleTo(&content)) pids.push_back(row->property("pid").toInt());
        std::sort(pids.begin(), pids.end());
        return pids;
    }
};

TEST_F(PopoverTest, EmptyScanShowsTheEmptyStateOnly) {
    refresh();
    EXPECT_EQ(text("emptyState"), "No stray processes detected.");
    EXPECT_FALSE(searchShown());
    EXPECT_EQ(content.findChild<QWidget*>("safeSection"), nullptr);
    EXPECT_EQ(content.findChild<QWidget*>("reviewSection"), nullptr);
}

TEST_F(PopoverTest, SectionsCountWhatCleanAllWouldKill) {
    apptest::publishShowcase(w);
    refresh();
    EXPECT_TRUE(searchShown());
    // Three safe rows, one of them protected: the header counts two.
    EXPECT_EQ(text("sectionTitle", 0), "Safe to clean (2)");
    EXPECT_EQ(text("reclaimable"), "~594 MB reclaimable");
    EXPECT_EQ(text("sectionTitle", 1), "Needs review (3)");
    EXPECT_TRUE(button("cleanAll")->isEnabled());
    // The high-risk MCP server's group starts collapsed and shows its totals instead of rows.
    QStringList headers;
    for (auto* b : content.findChildren<QToolButton*>("groupHeader"))
        headers << b->accessibleName();
    EXPECT_TRUE(headers.contains("MCP server  ·  0.2%  64 MB"))
        << headers.join(" | ").toStdString();
    EXPECT_EQ(rowPids(), (std::vector<Pid>{3120, 40120, 41872, 41990, 42011}));

    // Clean all kills the two unprotected safe ones.
    button("cleanAll")->click();
    w.world.settle();
    std::vector<Pid> killed = w.world.killed;
    std::sort(killed.begin(), killed.end());
    EXPECT_EQ(killed, (std::vector<Pid>{41872, 41990}));
}

TEST_F(PopoverTest, FilterThatMatchesNothingKeepsTheFieldAndSaysSo) {
    apptest::publishShowcase(w);
    auto* filter = content.findChild<QLineEdit*>("filter");
    filter->setText("zzz");
    EXPECT_TRUE(searchShown());
    EXPECT_EQ(text("noMatch"), "No processes match “zzz”.");
    EXPECT_TRUE(rowPids().empty());
    EXPECT_TRUE(button("clearFilter")->isVisibleTo(&content));

    filter->setText(" 517");  // a port, with a stray space
    EXPECT_EQ(rowPids(), (std::vector<Pid>{41872}));
    button("clearFilter")->click();
    EXPECT_EQ(filter->text(), "");
    // Closing the popover forgets the filter.
    filter->setText("next");
    content.disappeared();
    EXPECT_EQ(filter->text(), "");
    EXPECT_TRUE(content.model().filterText.empty());
}

TEST_F(PopoverTest, AllSafeItemsProtectedDisablesCleanAll) {
    w.engine->settings().setProtectedProjects({"~/code"});
    w.publish({makeItem(10, ProcessKind::vite), makeItem(11, ProcessKind::vite)},
              {{10, ProcessCwd{"a", "~/code/a", std::nullopt}},
               {11, ProcessCwd{"b", "~/code/b", std::nullopt}}});
    refresh();
    EXPECT_EQ(text("sectionTitle"), "Safe to clean (0)");
    EXPECT_EQ(text("reclaimable"), "~0 KB reclaimable");
    EXPECT_FALSE(button("cleanAll")->isEnabled());
}

TEST_F(PopoverTest, RowButtonsReachTheEngine) {
    w.publish(
        {makeItem(10, ProcessKind::vite), makeItem(11, ProcessKind::node, RiskTier::moderate)},
        {{10, ProcessCwd{"web", "~/web/src", std::string("~/web")}}});
    refresh();
    auto rowButton = [&](Pid pid, const char* name) -> QToolButton* {
        for (QWidget* row : content.findChildren<QWidget*>("row"))
            if (row->isVisibleTo(&content) && row->property("pid").toInt() == pid)
                return row->findChild<QToolButton*>(name);
        return nullptr;
    };
    // Only the safe row with a working directory can be protected.
    ASSERT_NE(rowButton(10, "protect"), nullptr);
    EXPECT_EQ(rowButton(11, "protect"), nullptr);
    EXPECT_EQ(rowButton(10, "kill")->toolTip(), "Kill PID 10");

    rowButton(10, "protect")->click();
    EXPECT_EQ(w.engine->settings().protectedProjects(), std::vector<std::string>{"~/web"});
    refresh();
    EXPECT_EQ(rowButton(10, "protect")->toolTip(), "Un-protect this project");

    // Explain unfolds the details, which ask for the open files.
    rowButton(11, "explain")->click();
    refresh();
    bool detailsShown = false;
    for (QWidget* d : content.findChildren<QWidget*>("details"))
        detailsShown |= d->isVisibleTo(&content);
    EXPECT_TRUE(detailsShown);
    EXPECT_TRUE(content.model().isExpanded(11));

    rowButton(11, "kill")->click();
    w.world.settle();
    EXPECT_EQ(w.world.killed, std::vector<Pid>{11});

    rowButton(10, "hide")->click();
    refresh();
    // Hidden until the next rescan (the fake scan still lists 11, the kill's rescan shows it).
    EXPECT_EQ(rowPids(), std::vector<Pid>{11});
}

TEST_F(PopoverTest, HeaderFollowsTheSelectedTab) {
    auto* refreshButton = button("refresh");
    EXPECT_EQ(refreshButton->toolTip(), "Rescan (restores hidden items)");
    content.selectTab(Tab::containers);
    EXPECT_EQ(refreshButton->toolTip(), "Refresh containers");
    EXPECT_FALSE(searchShown());
    content.selectTab(Tab::cleaned);
    EXPECT_EQ(refreshButton->toolTip(), "Nothing to refresh");
    EXPECT_FALSE(refreshButton->isEnabled());
    content.selectTab(Tab::processes);

    button("settings")->click();
    EXPECT_EQ(w.settingsShown, 1);
    button("quit")->click();
    EXPECT_EQ(w.quits, 1);
}
