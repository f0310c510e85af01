#pragma once
// The current candidates in a form for scripts (the tray's Strays() on the session bus).

#include <string>

#include "vorlent/engine/ScanEngine.h"

namespace vorlent::StraysReport {

// A JSON array of objects with pid, kind (raw value), label, bucket, tier, cpu, rssKB,
// elapsed, command, project (label or null), ports (every listening TCP port of the row),
// members (the PIDs of the other processes the row holds), protected and dockerUnanswered (the
// scan asked Docker which processes its containers own and got no answer in time, so no row is
// known to be a container's), in the engine's order.
std::string json(const ScanEngine& engine);

}  // namespace vorlent::StraysReport
