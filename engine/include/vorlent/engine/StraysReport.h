#pragma once
// The current candidates in a form for scripts (the tray's Strays() on the session bus).

#include <string>

#include "vorlent/engine/ScanEngine.h"

namespace vorlent::StraysReport {

// The engine's candidates as StraysJson::rows writes them (the rows of `vorlent list --json`),
// in the engine's order.
std::string json(const ScanEngine& engine);

}  // namespace vorlent::StraysReport
