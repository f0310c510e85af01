#pragma once
// What every part of the tray app can reach: the one engine, the work pools and the
// app-level actions. Created once in main.cpp and alive until the process exits.

#include <functional>

class QThreadPool;

namespace vorlent {
class ScanEngine;
}

namespace vorlent::app {

struct AppContext {
    // The application's only engine; lives as long as the context.
    ScanEngine* engine = nullptr;
    // Background pool of default priority: kills and the Containers tab's Docker requests.
    // Completions go back to the GUI thread with QMetaObject::invokeMethod(qApp, ...).
    QThreadPool* defaultPool = nullptr;
    // Background pool of user-initiated priority: scans and open-file loads.
    QThreadPool* userInitiatedPool = nullptr;

    // Opens the popover at the tray icon (or toggles nothing if already shown).
    std::function<void()> showPopover;
    // Shows the settings window (created once, then reused).
    std::function<void()> showSettings;
    // Ends the application at once.
    std::function<void()> quit;
};

}  // namespace vorlent::app
