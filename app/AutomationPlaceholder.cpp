// Stand-in until the single-instance and automation code lands; delete this file with it.
#include "Automation.h"

namespace vorlent::app {

bool claimSingleInstance(LaunchRequest, const QStringList&) {
    return true;
}

void startAutomation(AppContext&) {}

}  // namespace vorlent::app
