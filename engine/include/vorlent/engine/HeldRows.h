#pragma once
// The scan the Processes tab draws its rows from. Normally that is the engine's latest scan,
// but while the user points at the list or has a row's menu open, a newly published scan must
// not move, add or remove rows under the pointer: it waits and is applied when the last hold
// is released. Meanwhile rows whose process the waiting scan no longer lists are "gone" (the
// view greys them and offers no action on them). Pure logic, main thread only.

#include <cstdint>
#include <optional>
#include <vector>

#include "vorlent/Container.h"
#include "vorlent/CwdResolver.h"
#include "vorlent/PortRegistry.h"
#include "vorlent/ProcessItem.h"

namespace vorlent {

// The published fields that decide which rows there are, where they sit and what they read.
struct ShownScan {
    std::vector<ProcessItem> items;
    CwdMap cwds;
    ListeningMap listeningPorts;
    ContainerOwners containerOwners;
    bool operator==(const ShownScan&) const = default;
};

class HeldRows {
  public:
    enum class Hold : std::uint8_t { pointer = 1, menu = 2 };

    // A scan was published. Shown at once when nothing holds the rows; otherwise it waits
    // (replacing an older waiting one). Returns true when the shown scan changed.
    bool offer(ShownScan latest);
    void hold(Hold reason);
    // Returns true when this was the last hold and a waiting scan was applied.
    bool release(Hold reason);
    // Drops every hold (the popover closed) and applies a waiting scan.
    bool releaseAll();

    bool isHeld() const { return holds_ != 0; }
    bool isHeld(Hold reason) const { return (holds_ & static_cast<std::uint8_t>(reason)) != 0; }
    bool hasWaiting() const { return waiting_.has_value(); }
    const ShownScan& shown() const { return shown_; }
    // A shown row whose process instance the waiting scan no longer lists.
    bool isGone(const ProcessItem& item) const;

  private:
    bool apply();
    ShownScan shown_;
    std::optional<ShownScan> waiting_;
    std::uint8_t holds_ = 0;
};

}  // namespace vorlent
