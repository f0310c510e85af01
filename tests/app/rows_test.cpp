// The Processes tab with real widgets: rows hold still while the user points at them or has a
// row's menu open, a row being ended says so, Ctrl+Backspace follows what is on screen, and
// what the details let the user copy is the very command line.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <algorithm>

#include "AppFixtures.h"
#include "DesktopActions.h"
#include "Popover.h"
#include "ProcessesTab.h"
#include "Style.h"
#include "Widgets.h"

using namespace vorlent;
using namespace vorlent::app;
using vorlent::testing::makeItem;

namespace {

// Exercises the Processes tab through a real popover fed by a fake engine world. A test publishes
// a scan, calls refresh, then finds rows by their object name and "pid" property and reads their
// position, text and button states. Clicks travel back through the engine and end up in
// w.world.killed once the world has settled. A publish may replace row widgets, so tests look them
// up again unless widget identity is the very thing checked. The helpers fix what identifies and
// orders a row: PID with start time, and the folder's label.
ProcessItem vite(Pid pid, std::uint64_t start = 1) {
    auto item = makeItem(pid, ProcessKind::vite);
    item.startTime = ProcStartTime{start};
    return item;
}

// The working directory and the project root are the same path here. Rows of one kind sort by the
// label, so publishing a PID again with another folder renames its row and can move it.
ProcessCwd folder(const std::string& label) {
    return ProcessCwd{label, "~/code/" + label, "~/code/" + label};
}

class RowsTest : public ::testing::Test {
  protected:
    // Must come before content, which is built on its context and has to be destroyed first.
    apptest::AppWorld w;
    PopoverContent content{w.context};

    void SetUp() override {
        // A fixed size keeps the y positions of two moments comparable, and the content must be
        // shown because the tab builds no rows while it is hidden.
        content.resize(320, 700);
        content.show();
        refresh();
    }
    // The first round of events delivers what a publish queued; the second lets the layout work
    // caused by the refresh run, so that callers can read positions straight away.
    void refresh() {
        apptest::AppWorld::processEvents();
        content.refreshNow();
        apptest::AppWorld::processEvents();
    }
    ProcessesTab* tab() { return content.processesTab(); }
    // Shown rows, top to bottom, with where each sits.
    std::vector<std::pair<Pid, int>> rows() {
        std::vector<std::pair<Pid, int>> out;
        for (QWidget* row : content.findChildren<QWidget*>("row"))
            if (row->isVisibleTo(&content))
                out.emplace_back(row->property("pid").toInt(), row->mapTo(&content, QPoint()).y());
        // findChildren follows the object tree, not the screen, hence the sort by y within
        // content.
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.second < b.second; });
        return out;
    }
    std::vector<Pid> rowPids() {
        std::vector<Pid> out;
        for (const auto& [pid, y] : rows()) out.push_back(pid);
        return out;
    }
    // Returns nullptr when no shown row has this PID. A row that is held in place after its
    // process ended is still found.
    QWidget* row(Pid pid) {
        for (QWidget* r : content.findChildren<QWidget*>("row"))
            if (r->isVisibleTo(&content) && r->property("pid").toInt() == pid) return r;
        return nullptr;
    }
    QToolButton* rowButton(Pid pid, const char* name) {
        QWidget* r = row(pid);
        return r ? r->findChild<QToolButton*>(name) : nullptr;
    }
    // The row must be shown, as the result of row() is used unchecked; descriptor() has the same
    // precondition.
    RowSummary* summary(Pid pid) { return row(pid)->findChild<RowSummary*>(); }
    QString descriptor(Pid pid) {
        auto* d = summary(pid);
        return d ? d->descriptor() : QString();
    }
    // No real pointer moves, so the enter or leave event is sent straight to the tab. The refresh
    // afterwards gives a leave the chance to apply a scan that was held back.
    void pointerOverList(bool over) {
        if (over) {
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QApplication::sendEvent(tab(), &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(tab(), &leave);
        }
        refresh();
    }
    // Settles first so that kills still under way are counted, then sorts a copy, leaving the
    // order of ending out of the comparison. The list covers the whole test, not just the latest
    // click.
    std::vector<Pid> killed() {
        w.world.settle();
        auto k = w.world.killed;
        std::sort(k.begin(), k.end());
        return k;
    }
};

TEST_F(RowsTest, AScanPublishedWhileThePointerIsOverTheListMovesNoRow) {
    w.publish({vite(10), vite(11), vite(12)},
              {{10, folder("alpha")}, {11, folder("beta")}, {12, folder("gamma")}});
    refresh();
    const auto before = rows();
    ASSERT_EQ(rowPids(), (std::vector<Pid>{10, 11, 12}));

    pointerOverList(true);
    // 11 ended, 13 appeared (it would sort first), 10 was renamed (it would sort last).
    w.publish({vite(10), vite(12), vite(13)},
              {{10, folder("zeta")}, {12, folder("gamma")}, {13, folder("aaa")}});
    refresh();
    EXPECT_EQ(rows(), before) << "no row moved, none was added or removed";
    EXPECT_EQ(row(11)->property("state").toString(), "gone");
    EXPECT_FALSE(rowButton(11, "kill")->isEnabled());
    EXPECT_TRUE(rowButton(10, "kill")->isEnabled());

    // The first row's kill ends the process that row showed.
    rowButton(10, "kill")->click();
    // The rescan that follows a kill reads this list, so 10 has to be gone from it before killed()
    // settles the world; otherwise the fake would report the process as still running.
    w.world.enumerated = {vite(12), vite(13)};
    EXPECT_EQ(killed(), std::vector<Pid>{10});
    refresh();
    EXPECT_EQ(rows(), before) << "the ended row stays in place, greyed";

    pointerOverList(false);
    // With the pointer gone the held changes apply at once: 10 and 11 drop out, and the label
    // "aaa" puts 13 ahead of 12 with "gamma".
    EXPECT_EQ(rowPids(), (std::vector<Pid>{13, 12}));
}

TEST_F(RowsTest, ARowsMenuHoldsTheRowsUntilItCloses) {
    w.publish({vite(10), vite(11)}, {{10, folder("alpha")}, {11, folder("beta")}});
    refresh();
    const auto before = rows();
    std::vector<std::pair<Pid, int>> whileOpen;
    // The menu runs an event loop of its own inside the sendEvent below, so whatever has to happen
    // while it is open must be queued beforehand.
    QTimer::singleShot(0, [&] {
        w.publish({vite(10), vite(11), vite(12)},
                  {{10, folder("zeta")}, {11, folder("beta")}, {12, folder("aaa")}});
        refresh();
        whileOpen = rows();
        if (QWidget* menu = QApplication::activePopupWidget()) menu->close();
    });
    // Closes the menu even if the step above never ran, so the test cannot hang.
    QTimer::singleShot(5000, [] {
        if (QWidget* menu = QApplication::activePopupWidget()) menu->close();
    });
    QWidget* target = row(11);
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                            target->mapToGlobal(QPoint(5, 5)));
    // Returns only when the menu has closed, by which time whileOpen holds the positions seen
    // behind it.
    QApplication::sendEvent(target, &event);
    EXPECT_EQ(whileOpen, before);
    refresh();
    // The labels are now "aaa", "beta" and "zeta", which reverses the order the rows were held in.
    EXPECT_EQ(rowPids(), (std::vector<Pid>{12, 11, 10})) << "applied once the menu closed";
}

TEST_F(RowsTest, ARowBeingEndedReadsEndingAndGoesWhenItsProcessEnded) {
    w.publish({vite(10), vite(11)}, {{10, folder("alpha")}, {11, folder("beta")}});
    // One process is refused and the other ends normally, so a single run shows both outcomes.
    // This has to be set before the kill buttons are clicked.
    w.world.killOutcomes[11] = Kill::KillOutcome::notKilled;
    w.world.killReasons[11] = "PID 11 now runs vim";
    refresh();
    auto* notice = content.findChild<QLabel*>("notice");
    rowButton(10, "kill")->click();
    rowButton(11, "kill")->click();
    refresh();
    // Neither kill has been carried out yet, so the two rows must look the same here, including
    // the one that will be refused.
    for (Pid pid : {10, 11}) {
        EXPECT_EQ(descriptor(pid), "Ending…") << pid;
        for (const char* name : {"explain", "protect", "hide", "kill"})
            EXPECT_FALSE(rowButton(pid, name)->isEnabled()) << pid << " " << name;
    }
    // The outcomes arrive; the rescan they start has not run yet.
    w.world.defaultPool->runAll();
    // Work on the pool leaves its results for the main queue, so the pool goes first. Running just
    // these two steps instead of settling stops the world between the outcome and the rescan.
    w.world.main->runPending();
    refresh();
    EXPECT_EQ(rowPids(), std::vector<Pid>{11}) << "the ended row went with its outcome";
    EXPECT_EQ(descriptor(11), "beta");
    EXPECT_TRUE(rowButton(11, "kill")->isEnabled());
    // The refused one says why, as plain text where the popover says what failed.
    EXPECT_TRUE(notice->isVisibleTo(&content));
    EXPECT_EQ(notice->text().toStdString(),
              vite(11).displayLabel() + " (PID 11) was not ended: PID 11 now runs vim.");
    // The reason can contain a process name, which is outside text, so markup in it must not be
    // interpreted.
    EXPECT_EQ(notice->textFormat(), Qt::PlainText);
}

TEST_F(RowsTest, CtrlBackspaceDeletesAWordOrEndsTheSoleListedProcessNeverBoth) {
    struct Case {
        const char* name;
        const char* filter;
        int cursor;  // -1: at the end
        bool fieldHasFocus;
        const char* filterAfter;
        std::vector<Pid> killed;
    };
    // Text before the cursor means that the field takes the key and deletes a word. Otherwise the
    // process is ended only if exactly one cleanable process is listed. The shortcut is enabled in
    // three cases: the two that expect a kill, and the first, where the field claims the key
    // before the shortcut can act.
    const Case cases[] = {
        {"word before the cursor", "shop", -1, true, "", {}},
        {"nothing before the cursor, one listed", "shop", 0, true, "shop", {41990}},
        {"empty field, two cleanable listed", "", 0, true, "", {}},
        {"focus elsewhere, one listed", "web", -1, false, "web", {41872}},
        {"focus elsewhere, only a protected one listed", "api", -1, false, "api", {}},
    };
    for (const Case& c : cases) {
        // Every case gets its own world and popover, separate from the fixture's, so a kill or a
        // filter cannot carry over to the next.
        apptest::AppWorld world;
        PopoverContent popover(world.context);
        popover.show();
        apptest::publishShowcase(world);
        popover.refreshNow();
        auto* filter = popover.findChild<QLineEdit*>("filter");
        auto* shortcut = popover.findChild<QShortcut*>();
        filter->setText(QString::fromUtf8(c.filter));
        filter->setCursorPosition(c.cursor < 0 ? filter->text().size() : c.cursor);
        // The shortcut's state follows the filter at once, not at the next scan.
        EXPECT_EQ(shortcut->isEnabled(), !c.killed.empty() || std::string(c.name).find("word") == 0)
            << c.name;

        // What Qt does with the key: the focused widget may claim it (ShortcutOverride);
        // otherwise the window's shortcut fires.
        QWidget* focus = c.fieldHasFocus ? static_cast<QWidget*>(filter) : &popover;
        QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_Backspace, Qt::ControlModifier);
        // Qt events start out accepted. Without this, each override would look claimed and the
        // shortcut branch would not be reached.
        override.ignore();
        QApplication::sendEvent(focus, &override);
        if (override.isAccepted()) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Backspace, Qt::ControlModifier);
            QApplication::sendEvent(focus, &press);
        } else if (shortcut->isEnabled()) {
            // sendEvent delivers to the widget alone and does not go through Qt's shortcut
            // handling, so the signal is emitted by hand.
            Q_EMIT shortcut->activated();
        }
        world.world.settle();
        EXPECT_EQ(filter->text(), QString::fromUtf8(c.filterAfter)) << c.name;
        EXPECT_EQ(world.world.killed, c.killed) << c.name;
    }
}

TEST_F(RowsTest, CtrlBackspaceLeavesAProcessInAFoldedGroupAlone) {
    auto llm = makeItem(70, ProcessKind::llmServer);
    w.publish({llm});
    refresh();
    content.model().toggleCollapsed(ProcessKind::llmServer);
    // The model was changed directly, so the tab is told to lay itself out again.
    tab()->rebuild();
    // Called without going through the shortcut, so the method itself has to refuse, whether or
    // not the shortcut is enabled.
    content.killSoleCleanable();
    EXPECT_TRUE(killed().empty());
}

TEST_F(RowsTest, CopyingTheCommandGivesTheCommandItself) {
    apptest::publishShowcase(w);
    refresh();
    content.model().toggleExpanded(41872);
    tab()->rebuild();
    auto* command = content.findChild<WrappingText*>("command");
    ASSERT_NE(command, nullptr);
    const QString expected = "node /home/dev/code/web/node_modules/.bin/vite --port 5173";
    EXPECT_EQ(command->text(), expected);
    // Zero-width spaces would let a long path wrap, but copied along they would make the pasted
    // command name a different path.
    EXPECT_FALSE(command->text().contains(QChar(0x200B)));
    // Long enough to wrap in the column, which must not change the text.
    EXPECT_GT(command->heightForWidth(160), command->fontMetrics().height() * 3 / 2);
    command->selectAll();
    command->copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), expected);
}

TEST_F(RowsTest, ADisabledCleanAllLooksDisabledAndSaysWhy) {
    // Protecting the parent folder covers both projects beneath it, which leaves nothing to clean.
    w.engine->settings().setProtectedProjects({"~/code"});
    w.publish({vite(10), vite(11)}, {{10, folder("a")}, {11, folder("b")}});
    refresh();
    auto* cleanAll = content.findChild<QToolButton*>("cleanAll");
    EXPECT_FALSE(cleanAll->isEnabled());
    // Compared against the button's own palette, so the check holds under light and dark themes;
    // the enabled button below must show exactly this red.
    EXPECT_NE(cleanAll->palette().color(QPalette::ButtonText), Style::red(cleanAll->palette()));
    EXPECT_EQ(cleanAll->toolTip(),
              "Nothing to clean: every listed process is in a protected project");

    w.engine->settings().setProtectedProjects({});
    refresh();
    cleanAll = content.findChild<QToolButton*>("cleanAll");  // the section was rebuilt
    EXPECT_TRUE(cleanAll->isEnabled());
    EXPECT_EQ(cleanAll->palette().color(QPalette::ButtonText), Style::red(cleanAll->palette()));
}

TEST_F(RowsTest, AFailedRevealIsSaidInThePopover) {
    QString message;
    // No events are processed before the check, so for a missing folder the callback has to be
    // called before the function returns.
    revealInFileManager(QStringLiteral("/nonexistent/vorlent-test-folder"),
                        [&](const QString& m) { message = m; });
    EXPECT_EQ(message, "/nonexistent/vorlent-test-folder is no longer there.");

    apptest::publishShowcase(w);
    refresh();
    // The signal is emitted directly, so this covers the way from the tab to the notice and needs
    // no file manager to fail.
    Q_EMIT tab()->actionFailed(QStringLiteral("No file manager is available to show ~/code."));
    auto* notice = content.findChild<QLabel*>("notice");
    EXPECT_TRUE(notice->isVisibleTo(&content));
    EXPECT_EQ(notice->text(), "No file manager is available to show ~/code.");
    // The notice belongs to one opening of the popover: closing it drops the message.
    content.disappeared();
    EXPECT_FALSE(notice->isVisibleTo(&content));
}

TEST_F(RowsTest, AFailedScanIsSaidAboveTheRowsItKeeps) {
    w.publish({vite(10)}, {{10, folder("a")}});
    refresh();
    auto* failure = content.findChild<QLabel*>("scanFailure");
    ASSERT_NE(failure, nullptr);
    EXPECT_FALSE(failure->isVisibleTo(&content));

    // A failed listing differs from an empty one. An empty scan would clear the rows, while a
    // failure says nothing about which processes still run.
    w.world.listingFailure = "/proc cannot be read";
    w.world.scanNow(*w.engine);
    refresh();
    EXPECT_TRUE(failure->isVisibleTo(&content));
    EXPECT_EQ(failure->text(), "Scan failed: /proc cannot be read");
    EXPECT_NE(row(10), nullptr) << "the last good scan's rows stay";

    w.world.listingFailure.reset();
    w.world.scanNow(*w.engine);
    refresh();
    EXPECT_FALSE(failure->isVisibleTo(&content));
}

}  // namespace

namespace {

TEST_F(RowsTest, TypingAndALongListMoveNothingElse) {
    apptest::publishShowcase(w);
    refresh();
    QWidget* box = content.findChild<QWidget*>("searchBox");
    auto* filter = content.findChild<QLineEdit*>("filter");
    const int emptyHeight = box->height();
    // A single letter is enough to bring up the clear button, whose height must fit in the field.
    filter->setText("a");
    refresh();
    EXPECT_EQ(box->height(), emptyHeight) << "the clear button must not grow the field";
    filter->clear();

    // The kill buttons sit in the same column with two rows (nothing to scroll) as with
    // twenty (a scroll bar).
    auto killX = [&] {
        // Any row will do, as the buttons share a column. The position is taken relative to
        // content, so a list narrowed by a scroll bar would show up as a different x.
        QToolButton* kill = content.findChild<QWidget*>("row")->findChild<QToolButton*>("kill");
        return kill->mapTo(&content, QPoint()).x();
    };
    w.publish({vite(10), vite(11)}, {{10, folder("a")}, {11, folder("b")}});
    refresh();
    const int shortList = killX();
    std::vector<ProcessItem> many;
    CwdMap cwds;
    for (Pid pid = 10; pid < 30; ++pid) {
        many.push_back(vite(pid));
        cwds[pid] = folder("p" + std::to_string(pid));
    }
    w.publish(many, cwds);
    refresh();
    EXPECT_EQ(killX(), shortList);
}

}  // namespace

namespace {

TEST_F(RowsTest, NewFiguresOfTheSameRowsAreTakenInPlace) {
    auto a = vite(10);
    auto b = vite(11);
    w.publish({a, b}, {{10, folder("alpha")}, {11, folder("beta")}});
    refresh();
    QWidget* rowA = row(10);
    QToolButton* hide = rowButton(11, "hide");
    // QApplication::focusWidget reports the focus of the active window, so the window is activated
    // before the button is given the focus.
    content.activateWindow();
    hide->setFocus(Qt::TabFocusReason);
    refresh();
    auto labels = [&](Pid pid) { return summary(pid)->figures().join(" "); };
    ASSERT_EQ(labels(10), "0.0% 1 MB 1h");

    a.cpuPercent = 12.5;
    // 300 * 1024 KB reads as 300 MB, and together with the 1 MB of the other row it makes the 301
    // MB total checked below.
    a.rssKB = 300 * 1024;
    a.elapsed = 2 * 86400;
    b.elapsed += 60;
    w.publish({a, b}, {{10, folder("alpha")}, {11, folder("beta")}});
    refresh();
    // A rebuild would put another widget here and take the keyboard focus away from the button in
    // the other row.
    EXPECT_EQ(row(10), rowA) << "the same widgets, not a rebuild";
    EXPECT_EQ(labels(10), "12.5% 300 MB 2d");
    // A screen reader hears the row's text and its new figures.
    EXPECT_EQ(summary(10)->accessibleName(),
              "PID 10, " + descriptor(10) + ", CPU 12.5%, memory 300 MB, age 2d");
    EXPECT_EQ(QApplication::focusWidget(), hide) << "the keyboard stays on the very button";
    EXPECT_EQ(content.findChildren<QLabel*>("reclaimable").value(0)->text(), "~301 MB reclaimable");
    // The kill ends the instance with the figures it reads now.
    rowButton(10, "kill")->click();
    // The start time did not change with the figures, so the kept button still stands for the same
    // process instance.
    EXPECT_EQ(killed(), std::vector<Pid>{10});

    // A new row is a new layout: rebuilt.
    w.publish({a, b, vite(12)}, {{10, folder("alpha")}, {11, folder("beta")}});
    refresh();
    EXPECT_EQ(rowPids().size(), 3u);
}

TEST_F(RowsTest, NothingIsBuiltWhileHiddenAndTheRowsCatchUpWhenShown) {
    w.publish({vite(10)}, {{10, folder("alpha")}});
    refresh();
    QWidget* before = row(10);
    ASSERT_NE(before, nullptr);
    // From here five scans arrive, each with a different second PID. Only the last one may ever
    // get a row for it.
    content.hide();
    for (Pid pid = 20; pid < 25; ++pid) {
        w.publish({vite(10), vite(pid)}, {{10, folder("alpha")}, {pid, folder("p")}});
        refresh();
    }
    EXPECT_EQ(tab()->rowCount(), 1) << "no row was built off screen";
    EXPECT_EQ(content.findChildren<QWidget*>("row").size(), 1);

    content.show();
    refresh();
    // 20 to 23 came and went while hidden, so the rows go straight from the first scan to the
    // last.
    EXPECT_EQ(rowPids(), (std::vector<Pid>{10, 24}));
    EXPECT_EQ(tab()->rowsModel().rowCount(), 2);
}

TEST_F(RowsTest, ARescanKeepsTheWidgetsOfTheInstancesStillListedAndTabFollowsTheRows) {
    w.publish({vite(10), vite(11), vite(12)},
              {{10, folder("b")}, {11, folder("c")}, {12, folder("d")}});
    refresh();
    QWidget* row10 = row(10);
    QWidget* row12 = row(12);
    // 13 is new and sorts first, 11 ended, 12 was renamed to sort last, and 10 is a new
    // process that reuses the PID: only the instances still listed keep their widgets.
    w.publish({vite(10, 2), vite(12), vite(13)},
              {{10, folder("b")}, {12, folder("z")}, {13, folder("a")}});
    refresh();
    EXPECT_EQ(rowPids(), (std::vector<Pid>{13, 10, 12}));
    EXPECT_NE(row(10), row10) << "a new instance gets a new row";
    EXPECT_NE(row(12), row12) << "a new descriptor is drawn afresh";
    EXPECT_EQ(content.findChildren<QWidget*>("row").size(), 3) << "the gone row is dropped";

    // 9 is the newest row but its label "y" sorts between "a" and "z", so the order in which rows
    // were made now differs from the order on screen.
    w.publish({vite(10, 2), vite(12), vite(13), vite(9)},
              {{10, folder("b")}, {12, folder("z")}, {13, folder("a")}, {9, folder("y")}});
    refresh();
    // Taken after the last change to these rows. The next scan merely drops 10 and leaves instance
    // and label of the others alone, so the same widgets must survive it.
    QWidget* kept13 = row(13);
    QWidget* kept12 = row(12);
    w.publish({vite(12), vite(13), vite(9)},
              {{12, folder("z")}, {13, folder("a")}, {9, folder("y")}});
    refresh();
    EXPECT_EQ(rowPids(), (std::vector<Pid>{13, 9, 12}));
    EXPECT_EQ(row(13), kept13);
    EXPECT_EQ(row(12), kept12);
    // Tab goes down the rows as they are laid out now, not in the order they were made.
    QToolButton* kill13 = rowButton(13, "kill");
    QToolButton* explain9 = rowButton(9, "explain");
    QToolButton* kill9 = rowButton(9, "kill");
    QToolButton* explain12 = rowButton(12, "explain");
    // Kill is the last button in a row and explain the first, so the focus must step from one
    // row's kill to the explain of the row below. The row of 12 was made before that of 9, so a
    // chain in order of creation would fail here.
    EXPECT_EQ(kill13->nextInFocusChain(), explain9);
    EXPECT_EQ(kill9->nextInFocusChain(), explain12);
}

}  // namespace
