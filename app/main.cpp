// vorlent-tray: the tray application.
#include <malloc.h>
#include <QApplication>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <optional>

#include "AppContext.h"
#include "Automation.h"
#include "CleanLogWatcher.h"
#include "CommandLine.h"
#include "Popover.h"
#include "QtSeams.h"
#include "SettingsWindow.h"
#include "TrayController.h"
#include "vorlent/ProcessSource.h"
#include "vorlent/engine/ScanEngine.h"

using namespace vorlent;
using namespace vorlent::app;

int main(int argc, char** argv) {
    // Before QApplication, which needs a display: --help and --version need none.
    const auto commandLine = readCommandLine(argc, argv);
    if (const int* status = std::get_if<int>(&commandLine)) return *status;
    const auto& options = std::get<LaunchOptions>(commandLine);
    if (auto missing = missingDisplay(argc, argv)) {
        std::fprintf(stderr, "vorlent-tray: %s\n", qPrintable(*missing));
        return 1;
    }
    // One source of process readings for the app's whole life, picked before anything reads.
    auto source = processSourceFromEnvironment();
    if (source.failed()) {
        std::fprintf(stderr, "vorlent-tray: %s\n", source.error.c_str());
        return 2;
    }

    // The popup opens at the tray icon only where the app may place its own windows; a Wayland
    // session with XWayland gives that through X11.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");

    std::optional<FatalAsExit> fatalAsExit(std::in_place);
    QApplication app(argc, argv);
    fatalAsExit.reset();
    QApplication::setApplicationName(QStringLiteral("Vorlent"));
    // No display name: Qt would append it to every window title ("Vorlent Settings — Vorlent").
    QApplication::setDesktopFileName(QStringLiteral("vorlent-tray"));
    QApplication::setQuitOnLastWindowClosed(false);

    const LaunchRequest request = options.request;
    if (!claimSingleInstance(request, options.positional)) return 0;

    auto userInitiated = std::make_shared<QtWorkPool>(8, QThread::NormalPriority);
    auto defaultPool = std::make_shared<QtWorkPool>(64, QThread::LowPriority);
    std::shared_ptr<ScanEngine> engine =
        ScanEngine::create(makeEnvironment(userInitiated, defaultPool, std::move(source.value)));
    // The first scan now, not at the first tick: the icon, Strays() and the first clean
    // answer from what runs, from the first second on.
    engine->scanCycle().scan();
    // A clean of many strays frees what its scans and events took once the rescan after it
    // has published; the allocator keeps such pages unless asked to give them back.
    bool trimAfterScan = false;
    Subscription trimAfterClean = engine->subscribe([&engine, &trimAfterScan](
                                                        const ScanEngine::Changes& changes) {
        if (changes.contains(ScanEngine::Field::killsInFlight) && engine->killService().isIdle())
            trimAfterScan = true;
        if (trimAfterScan && changes.contains(ScanEngine::Field::isScanning) &&
            !engine->scanCycle().isScanning()) {
            trimAfterScan = false;
            QTimer::singleShot(0, [] { ::malloc_trim(0); });
        }
    });

    AppContext context;
    context.engine = engine.get();

    PopoverWindow popover(context);
    TrayController tray(context, popover);
    std::unique_ptr<SettingsWindow> settingsWindow;
    CleanLogWatcher cleanLogWatcher(engine->cleanLog());

    context.showPopover = [&tray] { tray.showPopover(); };
    context.showSettings = [&] {
        if (!settingsWindow) {
            settingsWindow = std::make_unique<SettingsWindow>(*engine);
            if (QScreen* screen = QGuiApplication::primaryScreen()) {
                QRect frame = settingsWindow->frameGeometry();
                frame.moveCenter(screen->availableGeometry().center());
                settingsWindow->move(frame.topLeft());
            }
        }
        if (popover.isVisible()) popover.hide();
        settingsWindow->present();
    };
    context.quit = [] { QCoreApplication::quit(); };

    tray.start();
    startAutomation(context);
    if (request == LaunchRequest::showPopover) tray.showPopover();
    if (request == LaunchRequest::showSettings) context.showSettings();

    const int status = app.exec();
    // Windows go before the engine they observe.
    settingsWindow.reset();
    return status;
}
