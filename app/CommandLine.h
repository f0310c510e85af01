#pragma once
// vorlent-tray's options, read before any QApplication exists: --help and --version answer
// without a display, and a launch that has no display to show on (D-Bus activation outside a
// desktop session, say) ends with a message instead of Qt's abort.

#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

#include "Automation.h"

namespace vorlent::app {

struct LaunchOptions {
    LaunchRequest request = LaunchRequest::none;
    QStringList positional;  // a vorlent:// URL
};

// The options, or the exit status once --help, --version or a mistake has been answered on
// stdout or stderr. Qt's own options (-platform, -display, ...) are left for QApplication.
std::variant<LaunchOptions, int> readCommandLine(int argc, char** argv);

// Why no display can be had, when that is plain before Qt tries: no platform is chosen and
// neither DISPLAY nor WAYLAND_DISPLAY is set.
std::optional<QString> missingDisplay(int argc, char** argv);

// While the returned guard lives, a fatal message from Qt (a display it cannot open, a
// platform plugin it cannot load) is printed as vorlent-tray's own and exits with status 1.
class FatalAsExit {
  public:
    FatalAsExit();
    ~FatalAsExit();
    FatalAsExit(const FatalAsExit&) = delete;
    FatalAsExit& operator=(const FatalAsExit&) = delete;
};

}  // namespace vorlent::app
