#pragma once
// The engine's cleaning: the safe strays a clean may end, "Clean all" for other programs (one
// at a time, after a fresh scan), a row's kill and the Processes tab's own clean, and the clean
// log entries they make. Part of a ScanEngine (engine.cleaning()); main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorlent/CleanEvent.h"
#include "vorlent/CwdResolver.h"
#include "vorlent/ProcessItem.h"
#include "vorlent/engine/KillService.h"

namespace vorlent {

class ScanEngine;

// What a clean did, as its caller tells the user.
struct CleanSummary {
    std::int64_t requested = 0;
    std::int64_t cleaned = 0;
    std::int64_t reclaimedKB = 0;
    // Why the clean could not look for targets (cleaning is blocked, or the scan it ran
    // first could not list the processes); empty when it could.
    std::string notRunReason = {};
    // Why the processes that did not end were not ended, as the kill said: each distinct
    // reason once, in PID order. Reasons are the kill's own words (they may quote a process
    // name); EngineTexts makes them inert.
    std::vector<std::string> notEndedReasons = {};
    bool operator==(const CleanSummary&) const = default;
};

class Cleaning {
  public:
    explicit Cleaning(ScanEngine& engine);
    ~Cleaning();
    Cleaning(const Cleaning&) = delete;
    Cleaning& operator=(const Cleaning&) = delete;

    // Safe items not under a protected project (and not being killed right now).
    std::vector<ProcessItem> sweepableSafeItems() const;
    // Completes a fresh scan (one that starts after this call, once no kill is running),
    // kills the sweepable items it found, records the confirmed ones in one batch, rescans.
    // The completion runs once, on the main thread: at once, before returning, only when
    // cleaning is blocked; it runs even when the engine goes while the kills run, but not
    // when it goes before they start.
    // One such clean runs at a time. A clean asked for while one runs waits for it, then
    // runs its own; its summary counts the processes of both, each once: what the user sees
    // happen to the safe strays after asking.
    void cleanAllSafe(std::function<void(CleanSummary)> completion);
    // Records the confirmed kills with the working directories of the current scan.
    void recordCleaned(const std::vector<ProcessItem>& items, const KillResultMap& outcomes);
    CleanEvent makeCleanEvent(const ProcessItem& item) const;
    void fireCleanResultNotification(const CleanSummary& summary);
    // The Processes tab's actions: a row's kill (and the sole-kill shortcut) and its own
    // "Clean all" over the listed items. Both record confirmed kills, then scan. Every clean
    // announces killsInFlight when its kills start and when their outcomes arrive, and drops
    // the processes it ended from the scan's items at once, not only at the rescan that
    // follows.
    // A row's kill that was refused calls onRefused on the main thread with what to tell the
    // user (EngineTexts::killRefusedMessage); it is not called when the process ended, or
    // when another kill of the same process is already running (that one reports it).
    void killItem(const ProcessItem& item,
                  std::function<void(const std::string& message)> onRefused = {});
    // A list's clean that left some running calls onLeftRunning on the main thread with what
    // it tried and how that went, for the caller to put in words (EngineTexts::
    // cleanActionDialog in a window, cleanResultNotification where no window is open).
    void cleanItems(const std::vector<ProcessItem>& items,
                    std::function<void(const CleanSummary& summary)> onLeftRunning = {});

  private:
    struct Tally;
    struct Request;
    using Requests = std::shared_ptr<std::vector<Request>>;
    void startRun(std::vector<Request> requests);
    // Once no kill runs, a fresh scan, then cleanFreshlyScanned.
    void scanForClean(const Requests& requests);
    void cleanFreshlyScanned(const Requests& requests, const std::optional<std::string>& failure);
    static void completeRequests(std::vector<Request>& requests, const Tally& tally,
                                 const std::optional<std::string>& notRunReason);
    void runFinished(const Tally& tally);
    CwdMap cwdsOf(const std::vector<ProcessItem>& items) const;
    void recordCleaned(const std::vector<ProcessItem>& items, const KillResultMap& outcomes,
                       const CwdMap& listed);
    void dropEnded(const std::vector<ProcessItem>& items, const KillResultMap& outcomes);

    ScanEngine& engine_;
    bool running_ = false;
    std::vector<Request> queued_;  // asked for while a clean runs
};

}  // namespace vorlent
