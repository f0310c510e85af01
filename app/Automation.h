#pragma once
// Single instance and the automation interface on the session bus. main.cpp calls these two
// hooks; their implementation lives in Automation.cpp.
//
// Service org.vorlent.Vorlent, object /org/vorlent/Vorlent, interface org.vorlent.Vorlent:
//   ScanNow() -> s           rescans; "Rescanning for strays."
//   CleanSafeStrays() -> s   scans afresh, then cleans the unprotected safe strays that scan
//                            found; answers once the clean is done: "Cleaned 2 of 3." or "No
//                            unprotected safe-to-clean processes." A call made while a clean
//                            runs waits for it, and its answer counts that clean's processes
//   Strays() -> s            the current candidates as JSON (see StraysReport.h), once the
//                            first scan has finished
//   OpenURLs(as)             vorlent://scan, vorlent://clean (scans afresh first, like
//                            CleanSafeStrays, then posts the result notification)
//   Show(), ShowSettings()   the popover, the settings window
// For example: gdbus call --session --dest org.vorlent.Vorlent --object-path
//   /org/vorlent/Vorlent --method org.vorlent.Vorlent.CleanSafeStrays

#include <QStringList>
#include <string>

namespace vorlent {
class ScanEngine;
}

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
// which case main exits with status 0. A plain second launch opens the running one's popover.
// Without a session bus there is no single instance: true, with a warning.
bool claimSingleInstance(LaunchRequest request, const QStringList& arguments);

// Called once the engine, tray icon, popover and settings window exist: export the automation
// interface and start acting on requests forwarded by later launches.
void startAutomation(AppContext& context);

}  // namespace vorlent::app
