// Renders the popover, the settings window and the tray icons for fixture states to PNG files:
//   vorlent-app-render <output folder>
#include <QApplication>
#include <QDir>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QStyleFactory>
#include <cstdio>

#include "AppFixtures.h"
#include "Popover.h"
#include "PrivateRuntimeDir.h"
#include "SettingsWindow.h"
#include "TrayIcon.h"

using namespace vorlent;
using namespace vorlent::app;

namespace {

// Builds the app's widgets over made-up engine states and grabs them into PNG files in outDir,
// which main sets before the first render. A popover scene publishes or changes state in an
// AppWorld, refreshes the content and passes the window to save, which lays it out, writes the
// image and prints its path. main renders popovers and settings under the starting palette and
// again under the dark one, with a suffix keeping the file names apart. The tray icons are drawn
// once, on a sheet that brings its own panel colours.
QString outDir;

// Takes the widget at its preferred size, whatever size it had before. A failed write is reported
// on stderr and the run goes on to the next image.
void save(QWidget& widget, const QString& name) {
    // Never shown, the popover would build no rows: built as opening it would.
    if (auto* popover = dynamic_cast<PopoverWindow*>(&widget)) popover->content()->prepareToShow();
    // A widget that was never shown has not been polished or laid out. Style and fonts, queued
    // events and the layout all affect the size hint, so they are dealt with before adjustSize
    // reads it.
    widget.ensurePolished();
    apptest::AppWorld::processEvents();
    if (widget.layout()) widget.layout()->activate();
    widget.adjustSize();
    const QString path = QDir(outDir).filePath(name + QStringLiteral(".png"));
    const QPixmap shot = widget.grab(QRect(QPoint(0, 0), widget.size()));
    if (!shot.save(path))
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    else
        std::printf("%s\n", qPrintable(path));
}

// setColor without a colour group sets the active, inactive and disabled colours alike. Roles not
// named here keep what QPalette's default constructor gives them.
QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x24, 0x24, 0x24));
    p.setColor(QPalette::WindowText, QColor(0xf0, 0xf0, 0xf0));
    p.setColor(QPalette::Base, QColor(0x30, 0x30, 0x30));
    p.setColor(QPalette::Text, QColor(0xf0, 0xf0, 0xf0));
    p.setColor(QPalette::Button, QColor(0x33, 0x33, 0x33));
    p.setColor(QPalette::ButtonText, QColor(0xf0, 0xf0, 0xf0));
    p.setColor(QPalette::Highlight, QColor(0x35, 0x84, 0xe4));
    p.setColor(QPalette::PlaceholderText, QColor(0x90, 0x90, 0x90));
    return p;
}

// Every block has a world of its own, declared before the popover so that the popover is destroyed
// first. Inside a block the scenes build on one another: the expanded row, the filter text and the
// selected tab carry over to the next image unless undone, so reordering the saves changes the
// pictures.
void renderPopovers(const QString& suffix) {
    {
        apptest::AppWorld w;
        PopoverWindow popover(w.context);
        popover.content()->refreshNow();
        save(popover, "popover-empty" + suffix);
    }
    {
        apptest::AppWorld w;
        PopoverWindow popover(w.context);
        apptest::publishShowcase(w);
        popover.content()->refreshNow();
        save(popover, "popover-showcase" + suffix);

        popover.content()->model().toggleExpanded(40120);
        // The fake's answer has to be in place before the details ask for the open files of this
        // PID.
        w.world.openFiles[40120] = OpenFileList{
            {OpenFile{"~/code/web/jest.config.js"}, OpenFile{"~/code/web/.cache/jest/haste-map"}},
            14,
            {}};
        // The first refresh takes up the expanded row, settle lets the lookup finish, and the
        // second refresh draws its answer.
        popover.content()->refreshNow();
        w.world.settle();
        apptest::AppWorld::processEvents();
        popover.content()->refreshNow();
        save(popover, "popover-details" + suffix);

        popover.content()->findChild<QLineEdit*>("filter")->setText("zzz");
        save(popover, "popover-nomatch" + suffix);
        popover.content()->findChild<QLineEdit*>("filter")->clear();
        popover.content()->selectTab(Tab::containers);
        save(popover, "popover-containers" + suffix);
        popover.content()->selectTab(Tab::cleaned);
        save(popover, "popover-cleaned-empty" + suffix);
    }
    {
        // Long descriptors next to short figures, a typed filter, and a row being ended.
        apptest::AppWorld w;
        PopoverWindow popover(w.context);
        using testing::makeItem;
        std::vector<ProcessItem> items;
        CwdMap cwds;
        const char* labels[] = {"Preview server",
                                "storefront-admin",
                                "docs",
                                "Preview worker",
                                "marketing-site-v2",
                                "api-gateway",
                                "e2e",
                                "billing",
                                "search"};
        Pid pid = 5101;
        for (const char* label : labels) {
            auto item = makeItem(pid, pid % 2 ? ProcessKind::vite : ProcessKind::nextjs,
                                 RiskTier::easy, 96 * 1024 + pid);
            // The figures are derived from the PID, so they vary by row but are the same on every
            // run: 5101 is odd and thus vite, with 5101 % 7 = 5 giving 0.5% CPU and 5101 % 5 = 1
            // giving two hours of age.
            item.cpuPercent = 0.1 * (pid % 7);
            item.elapsed = 3600.0 * (pid % 5 + 1);
            cwds[pid] = ProcessCwd{label, std::string("~/code/") + label, std::nullopt};
            items.push_back(item);
            ++pid;
        }
        w.publish(items, cwds);
        popover.content()->refreshNow();
        save(popover, "popover-descriptors" + suffix);
        popover.content()->findChild<QLineEdit*>("filter")->setText("preview");
        save(popover, "popover-filtered" + suffix);
        popover.content()->findChild<QLineEdit*>("filter")->clear();
        // The kill is started but not settled, so the image catches the row while its process is
        // still being ended.
        w.engine->cleaning().killItem(w.engine->scanCycle().items()[0]);
        apptest::AppWorld::processEvents();
        popover.content()->refreshNow();
        save(popover, "popover-ending" + suffix);
        // Finishes the kill from the previous scene. The log is then filled directly with an event
        // for each of the nine items, without ending the other eight.
        w.world.settle();
        for (const auto& item : items)
            w.engine->cleanLog().record(w.engine->cleaning().makeCleanEvent(item));
        apptest::AppWorld::processEvents();
        popover.content()->selectTab(Tab::cleaned);
        apptest::AppWorld::processEvents();
        save(popover, "popover-cleaned" + suffix);
    }
}

void renderSettings(const QString& suffix) {
    apptest::AppWorld w;
    w.engine->settings().setIgnoredNames({"node @ ~/code/tarnel", "storybook"});
    w.engine->settings().setProtectedProjects({"~/code/api"});
    w.engine->settings().setDisabledKinds({ProcessKind::docker, ProcessKind::electron});
    SettingsWindow window(*w.engine);
    window.reload();
    apptest::AppWorld::processEvents();
    const QPixmap shot = window.grab();
    shot.save(QDir(outDir).filePath("settings-window" + suffix + ".png"));
    // The whole scrolled page, to see every section at once.
    auto* scroll = window.findChild<QScrollArea*>();
    QWidget* page = scroll->widget();
    // Grown to its full preferred height at the current width, the page has nothing left to
    // scroll. This follows the window image because it changes the layout inside the window.
    page->resize(page->width(), page->sizeHint().height());
    page->grab().save(QDir(outDir).filePath("settings-page" + suffix + ".png"));
    std::printf("%s\n", qPrintable(QDir(outDir).filePath("settings-*" + suffix + ".png")));
}

void renderTrayIcons() {
    using S = TrayIconState;
    const S states[] = {{S::Symbol::cpu, S::Badge::none, 0},
                        {S::Symbol::scanning, S::Badge::none, 0},
                        {S::Symbol::cpuFill, S::Badge::red, 3},
                        {S::Symbol::cpuFill, S::Badge::yellow, 12},
                        {S::Symbol::cpuFill, S::Badge::red, 140}};
    // Every state at two sizes (columns), on the four panel colours that matter, drawn with
    // the light and with the dark ink (rows): the outline must keep each readable.
    const QColor panels[] = {QColor("#303030"), QColor("#2b2b2b"), QColor("#f0f0f0"),
                             QColor("#ffffff")};
    const int sizes[] = {24, 32};
    // Five states at two sizes make ten columns, and four panel colours with two inks make eight
    // bands. With cells of 44 pixels and 20 pixels of left margin the sheet is 460 by 352.
    QImage sheet(20 + 10 * 44, 8 * 44, QImage::Format_ARGB32);
    // A new QImage has uninitialised pixels, so the sheet is cleared before anything is painted.
    sheet.fill(Qt::transparent);
    QPainter p(&sheet);
    int band = 0;
    for (const QColor& panel : panels) {
        for (bool light : {true, false}) {
            p.fillRect(QRect(0, band * 44, sheet.width(), 44), panel);
            int col = 0;
            for (int size : sizes)
                for (const auto& state : states) {
                    const QPixmap icon = renderTrayIcon(state, size, {light, DesktopFamily::other});
                    // Icons are centred vertically in their band: a 24 pixel icon starts 10 pixels
                    // down, a 32 pixel one 6. col counts across both sizes and starts again at 0
                    // for the next band.
                    p.drawPixmap(20 + col++ * 44, band * 44 + (44 - size) / 2, icon);
                }
            ++band;
        }
    }
    // The painter has to finish with the sheet before the image is saved.
    p.end();
    sheet.save(QDir(outDir).filePath("tray-icons.png"));
    std::printf("%s\n", qPrintable(QDir(outDir).filePath("tray-icons.png")));
}

}  // namespace

int main(int argc, char** argv) {
    // QApplication picks its platform plugin while it is constructed, so the variable must be set
    // before that. A value the caller has set wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Declared before the application object, so it is still there while that one shuts down.
    vorlent::testing::PrivateRuntimeDir runtime;
    QApplication app(argc, argv);
    // Fusion is drawn by Qt itself and follows the palette, so the images do not depend on the
    // desktop's style and the dark palette takes effect.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("renders");
    QDir().mkpath(outDir);
    renderTrayIcons();
    renderPopovers(QString());
    renderSettings(QString());
    QApplication::setPalette(darkPalette());
    renderPopovers(QStringLiteral("-dark"));
    renderSettings(QStringLiteral("-dark"));
    return 0;
}
