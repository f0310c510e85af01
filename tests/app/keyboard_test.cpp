// The popover from the keyboard: focus survives a rescan, the arrow keys move between rows and
// buttons, Enter unfolds a row and Delete ends the focused row's instance.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QToolButton>

#include "AppFixtures.h"
#include "Popover.h"
#include "ProcessesTab.h"

using namespace vorlent;
using namespace vorlent::app;
using vorlent::testing::makeItem;

namespace {

class KeyboardTest : public ::testing::Test {
  protected:
    apptest::AppWorld w;
    PopoverWindow popover{w.context};

    void SetUp() override {
        popover.showAt(QRect(100, 0, 24, 24));
        w.world.settle();  // the scan the popover starts on opening
        apptest::AppWorld::processEvents();
    }
    QToolButton* rowButton(Pid pid, const char* name) {
        for (QWidget* row : popover.findChildren<QWidget*>("row"))
            if (row->isVisibleTo(&popover) && row->property("pid").toInt() == pid)
                return row->findChild<QToolButton*>(name);
        return nullptr;
    }
    // Which row and button have the keyboard: "pid/name".
    std::string focus() {
        QWidget* focused = QApplication::focusWidget();
        if (!focused) return "-";
        for (QWidget* w = focused; w; w = w->parentWidget())
            if (w->objectName() == "row")
                return std::to_string(w->property("pid").toInt()) + "/" +
                       focused->objectName().toStdString();
        return focused->objectName().toStdString();
    }
    void press(Qt::Key key) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(focused, &event);
        apptest::AppWorld::processEvents();
    }
    void focusOn(QToolButton* button) {
        ASSERT_NE(button, nullptr);
        popover.activateWindow();
        button->setFocus(Qt::TabFocusReason);
        apptest::AppWorld::processEvents();
    }
};

TEST_F(KeyboardTest, FocusReturnsToTheSameRowAndButtonAfterARescan) {
    w.publish({makeItem(10, ProcessKind::vite), makeItem(11, ProcessKind::vite),
               makeItem(12, ProcessKind::vite)});
    focusOn(rowButton(11, "hide"));
    ASSERT_EQ(focus(), "11/hide");

    // A rescan that changes the rows (a new row above, new figures): the same instance keeps
    // the keyboard, on the same button, which is the very widget (rows are kept by instance).
    QWidget* before = QApplication::focusWidget();
    auto moved = makeItem(11, ProcessKind::vite);
    moved.rssKB = 999;
    w.publish({makeItem(9, ProcessKind::vite), makeItem(10, ProcessKind::vite), moved,
               makeItem(12, ProcessKind::vite)});
    EXPECT_EQ(focus(), "11/hide");
    EXPECT_EQ(QApplication::focusWidget(), before);

    // The focused instance went away: the row now in its place (here the last) takes it.
    w.publish({makeItem(9, ProcessKind::vite), makeItem(10, ProcessKind::vite)});
    EXPECT_EQ(focus(), "10/hide");
}

TEST_F(KeyboardTest, ArrowsMoveBetweenRowsAndButtonsEnterUnfoldsDeleteEnds) {
    w.publish({makeItem(10, ProcessKind::vite), makeItem(11, ProcessKind::vite)});
    focusOn(rowButton(10, "explain"));
    press(Qt::Key_Right);
    EXPECT_EQ(focus(), "10/hide");
    press(Qt::Key_Right);
    EXPECT_EQ(focus(), "10/kill");
    press(Qt::Key_Right);  // the last button stays
    EXPECT_EQ(focus(), "10/kill");
    press(Qt::Key_Down);
    EXPECT_EQ(focus(), "11/kill");
    press(Qt::Key_Left);
    EXPECT_EQ(focus(), "11/hide");
    press(Qt::Key_Up);
    EXPECT_EQ(focus(), "10/hide");

    // Enter on the kill button unfolds the row's details (it ends nothing), and the
    // keyboard stays where it was through the rebuild.
    press(Qt::Key_Right);
    press(Qt::Key_Return);
    EXPECT_TRUE(popover.content()->model().isExpanded(10));
    EXPECT_EQ(focus(), "10/kill");
    EXPECT_TRUE(w.world.killed.empty());

    press(Qt::Key_Delete);
    w.world.settle();
    EXPECT_EQ(w.world.killed, std::vector<Pid>{10});
}

TEST_F(KeyboardTest, EnterAndSpaceOnProtectOrHideDoThatButtonsAction) {
    struct Case {
        const char* button;
        Qt::Key key;
    };
    const Case cases[] = {{"protect", Qt::Key_Return},
                          {"protect", Qt::Key_Enter},
                          {"protect", Qt::Key_Space},
                          {"hide", Qt::Key_Return},
                          {"hide", Qt::Key_Space}};
    for (const Case& c : cases) {
        const std::string name = std::string(c.button) + " " + std::to_string(c.key);
        w.engine->settings().setProtectedProjects({});
        w.engine->scanCycle().rescan();  // brings back a row hidden by an earlier case
        w.publish({makeItem(10, ProcessKind::vite), makeItem(11, ProcessKind::vite)},
                  {{10, ProcessCwd{"web", "~/web", std::string("~/web")}},
                   {11, ProcessCwd{"api", "~/api", std::string("~/api")}}});
        focusOn(rowButton(10, c.button));
        ASSERT_EQ(focus(), "10/" + std::string(c.button)) << name;
        QWidget* focused = QApplication::focusWidget();
        QKeyEvent down(QEvent::KeyPress, c.key, Qt::NoModifier);
        QApplication::sendEvent(focused, &down);
        QKeyEvent up(QEvent::KeyRelease, c.key, Qt::NoModifier);
        QApplication::sendEvent(focused, &up);
        apptest::AppWorld::processEvents();

        EXPECT_FALSE(popover.content()->model().isExpanded(10)) << name;
        if (std::string(c.button) == "protect") {
            EXPECT_EQ(w.engine->settings().protectedProjects(), std::vector<std::string>{"~/web"})
                << name;
            EXPECT_NE(rowButton(10, "protect"), nullptr) << name;
        } else {
            EXPECT_EQ(rowButton(10, "hide"), nullptr) << name << ": the row is hidden";
            EXPECT_NE(rowButton(11, "hide"), nullptr) << name;
        }
        EXPECT_TRUE(w.world.killed.empty()) << name;
    }
}

TEST_F(KeyboardTest, EveryIconButtonIsNamedAndTheListFollowsItsRows) {
    w.publish({makeItem(10, ProcessKind::vite)});
    // Screen readers announce every button by name (an icon button's is its tooltip).
    for (auto* button : popover.findChildren<QToolButton*>()) {
        if (!button->isVisibleTo(&popover)) continue;
        EXPECT_FALSE(button->accessibleName().isEmpty()) << button->objectName().toStdString();
    }
    const int oneRow = popover.height();
    std::vector<ProcessItem> many;
    for (Pid pid = 10; pid < 40; ++pid) many.push_back(makeItem(pid, ProcessKind::vite));
    w.publish(many);
    const int full = popover.height();
    // One row gives a short popover; many rows stop at the list's maximum and scroll.
    EXPECT_LT(oneRow + 120, full);
    EXPECT_LE(full, oneRow + ProcessesTab::maxListHeight);
}

}  // namespace

namespace {

TEST(PopoverWindowPlacement, AboveABottomPanelTheBottomEdgeStaysAsTheListShrinks) {
    apptest::AppWorld w;
    PopoverWindow popover(w.context);
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    const QRect icon(area.center().x(), area.bottom() - 20, 20, 20);
    std::vector<ProcessItem> many;
    for (Pid pid = 10; pid < 30; ++pid)
        many.push_back(vorlent::testing::makeItem(pid, ProcessKind::vite));
    w.publish(many);
    popover.showAt(icon);
    w.world.settle();
    apptest::AppWorld::processEvents();
    const int bottom = popover.geometry().bottom();
    const int tall = popover.height();
    w.publish({vorlent::testing::makeItem(10, ProcessKind::vite)});
    apptest::AppWorld::processEvents();
    EXPECT_LT(popover.height(), tall);
    EXPECT_EQ(popover.geometry().bottom(), bottom);
}

}  // namespace
