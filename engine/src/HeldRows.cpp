/*
 * Keeps the shown scan still while at least one hold is set and parks the newest differing scan
 * until the last hold is released. The boolean results say whether the shown rows changed.
 */
#include "vorlent/engine/HeldRows.h"

#include <algorithm>

namespace vorlent {

bool HeldRows::offer(ShownScan latest) {
    if (isHeld()) {
        // Equal to what is shown: nothing waits any more (an earlier waiting scan is outdated).
        if (latest == shown_)
            waiting_.reset();
        else
            waiting_ = std::move(latest);
        return false;
    }
    waiting_.reset();
    if (latest == shown_) return false;
    shown_ = std::move(latest);
    return true;
}

void HeldRows::hold(Hold reason) {
    // Each reason is a bit, so holding twice for one reason still takes a single release.
    holds_ |= static_cast<std::uint8_t>(reason);
}

bool HeldRows::release(Hold reason) {
    holds_ &= static_cast<std::uint8_t>(~static_cast<std::uint8_t>(reason));
    return isHeld() ? false : apply();
}

bool HeldRows::releaseAll() {
    holds_ = 0;
    return apply();
}

bool HeldRows::apply() {
    if (!waiting_) return false;
    shown_ = std::move(*waiting_);
    waiting_.reset();
    return true;
}

bool HeldRows::isGone(const ProcessItem& item) const {
    // With nothing waiting, the shown rows are the latest known, so none counts as gone.
    if (!waiting_) return false;
    return std::none_of(
        waiting_->items.begin(), waiting_->items.end(),
        [&](const ProcessItem& other) { return other.instance() == item.instance(); });
}

}  // namespace vorlent
