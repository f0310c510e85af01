#pragma once
// Single instance and the automation interface on the session bus. main.cpp calls these two
// hooks; their implementation lives in Automation.cpp.

#include <QStringList>

namespace vorlent::app {

struct AppContext;

// What the command line asked this launch to do.
enum class LaunchRequest {
    none,          // plain start
    showPopover,   // --show
    showSettings,  // --settings
};

// Called right after QApplication exists, before any window or tray icon is made. Returns true
// when this process is the instance that should keep running; false when another instance is
// already running and has been handed `request` (and `arguments`, e.g. a vorlent:// URL), in
// which case main exits with status 0.
bool claimSingleInstance(LaunchRequest request, const QStringList& arguments);

// Called once the engine, tray icon, popover and settings window exist: export the automation
// interface and start acting on requests forwarded by later launches.
void startAutomation(AppContext& context);

}  // namespace vorlent::app
