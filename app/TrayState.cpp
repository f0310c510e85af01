#include "TrayState.h"

namespace vorlent::app {

namespace {
struct Counts {
    std::int64_t safe = 0;
    std::int64_t review = 0;
};
Counts countBuckets(const std::vector<ProcessItem>& items) {
    Counts counts;
    for (const auto& item : items) {
        if (item.bucket() == Bucket::safe)
            ++counts.safe;
        else
            ++counts.review;
    }
    return counts;
}
}  // namespace

TrayIconState trayIconState(bool isScanning, const std::vector<ProcessItem>& items) {
    using S = TrayIconState;
    if (isScanning) return {S::Symbol::scanning, S::Badge::none, 0};
    const Counts counts = countBuckets(items);
    if (counts.safe > 0) return {S::Symbol::cpuFill, S::Badge::red, counts.safe};
    if (counts.review > 0) return {S::Symbol::cpuFill, S::Badge::yellow, counts.review};
    return {S::Symbol::cpu, S::Badge::none, 0};
}

std::optional<TrayIconTracker::Update> TrayIconTracker::update(
    bool popoverShown, bool isScanning, const std::vector<ProcessItem>& items) {
    // While the popover is open the badge follows its rows (a "Clean all" must not leave the
    // old count beside them), but neither the scan the popover starts nor growth moves the
    // icon: the pulse waits for the popover to close, so the total is not taken now.
    if (popoverShown) return Update{trayIconState(false, items), false};
    const Counts counts = countBuckets(items);
    const std::int64_t total = counts.safe + counts.review;
    Update result{trayIconState(isScanning, items), lastStrayCount_ < total};
    lastStrayCount_ = total;
    return result;
}

}  // namespace vorlent::app
