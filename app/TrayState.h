#pragma once
// What the tray icon shows for a given engine state, and when it pulses. Pure logic, so the
// decisions are tested without a tray.

#include <cstdint>
#include <optional>
#include <vector>

#include "vorlent/ProcessItem.h"

namespace vorlent::app {

struct TrayIconState {
    enum class Symbol { cpu, cpuFill, scanning };
    enum class Badge { none, red, yellow };  // red: something safe to clean; yellow: review only
    Symbol symbol = Symbol::cpu;
    Badge badge = Badge::none;
    std::int64_t count = 0;  // the number on the badge; 0 without a badge
    bool operator==(const TrayIconState&) const = default;
};

// First matching row wins: scanning; any safe item (red, safe count); any review item
// (yellow, review count); otherwise the plain icon. Counts use all items, not a filtered view.
TrayIconState trayIconState(bool isScanning, const std::vector<ProcessItem>& items);

// Remembers the stray total of the last applied update, so the icon pulses only on growth.
class TrayIconTracker {
  public:
    struct Update {
        TrayIconState state;
        bool pulse = false;
        bool operator==(const Update&) const = default;
    };
    // While the popover is shown: the counts without the scanning symbol and never a pulse;
    // the total is not remembered, so the update made when it closes still pulses if the
    // total grew meanwhile.
    std::optional<Update> update(bool popoverShown, bool isScanning,
                                 const std::vector<ProcessItem>& items);
    std::int64_t lastStrayCount() const { return lastStrayCount_; }

  private:
    std::int64_t lastStrayCount_ = 0;
};

}  // namespace vorlent::app
