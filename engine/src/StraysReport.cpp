/*
 * Renders the engine's current scan cycle as text, handing over its rows, directories and ports
 * with a callback that judges each row's protection.
 */
#include "vorlent/engine/StraysReport.h"

#include "vorlent/StraysJson.h"

namespace vorlent::StraysReport {

std::string json(const ScanEngine& engine) {
    return StraysJson::rows(
        engine.scanCycle().items(), engine.scanCycle().cwds(), engine.scanCycle().listeningPorts(),
        [&](const ProcessItem& item) { return engine.scanCycle().isProtected(item); },
        engine.scanCycle().dockerUnanswered());
}

}  // namespace vorlent::StraysReport
