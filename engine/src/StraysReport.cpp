#include "vorlent/engine/StraysReport.h"

#include "vorlent/StraysJson.h"

namespace vorlent::StraysReport {

std::string json(const ScanEngine& engine) {
    return StraysJson::rows(
        engine.items(), engine.cwds(), engine.listeningPorts(),
        [&](const ProcessItem& item) { return engine.isProtected(item); },
        engine.dockerUnanswered());
}

}  // namespace vorlent::StraysReport
