#pragma once
// What every part of the tray app can reach: the one engine and the app-level actions. Created once
// in main.cpp and alive until the process exits.

#include <QString>
#include <functional>

namespace vorlent {
class ScanEngine;
}

namespace vorlent::app {

struct AppContext {
    // The application's only engine; lives as long as the context.
    ScanEngine* engine = nullptr;

    // Opens the popover at the tray icon (or toggles nothing if already shown).
    std::function<void()> showPopover;
    // Shows the settings window (created once, then reused).
    std::function<void()> showSettings;
    // Ends the application at once.
    std::function<void()> quit;
    // Posts a desktop notification from the app itself (unset: over the session bus).
    std::function<void(const QString& title, const QString& body)> notify;
};

}  // namespace vorlent::app
