#pragma once
// The engine's scan cycle: the timer, scans on the user-initiated pool, what the latest scan
// found (published to the engine's subscribers), dismissed rows, which rows lie under the
// protected projects, and the open files loaded on demand. Part of a ScanEngine
// (engine.scanCycle()); main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorlent/AncestryResolver.h"
#include "vorlent/Container.h"
#include "vorlent/CwdResolver.h"
#include "vorlent/OpenFilesResolver.h"
#include "vorlent/PortRegistry.h"
#include "vorlent/ProcessItem.h"
#include "vorlent/ScanHistory.h"
#include "vorlent/engine/Seams.h"

namespace vorlent {

class ScanEngine;

class ScanCycle {
  public:
    static constexpr std::int64_t openFilesCap = OpenFilesResolver::defaultCap;

    explicit ScanCycle(ScanEngine& engine);
    ~ScanCycle();
    ScanCycle(const ScanCycle&) = delete;
    ScanCycle& operator=(const ScanCycle&) = delete;

    // Published state (the core's order; views sort).
    const std::vector<ProcessItem>& items() const { return items_; }
    bool isScanning() const { return isScanning_; }
    const ListeningMap& listeningPorts() const { return listeningPorts_; }
    const ContainerOwners& containerOwners() const { return containerOwners_; }
    // The latest scan asked Docker for the owners and got no answer in time: no row is known
    // to be a container's (published with containerOwners).
    bool dockerUnanswered() const { return dockerUnanswered_; }
    const CwdMap& cwds() const { return cwds_; }
    const ProcessTable& processTable() const { return processTable_; }
    const std::unordered_map<Pid, OpenFileList>& openFiles() const { return openFiles_; }
    // Why the latest scan could not list the processes; absent after a good scan. A failed
    // scan keeps the previous results: they are older, not wrong.
    const std::optional<std::string>& scanFailure() const { return scanFailure_; }

    // Unpublished state.
    const std::unordered_set<Pid>& dismissedPIDs() const { return dismissedPIDs_; }
    const std::optional<std::unordered_set<Pid>>& previousPIDs() const { return previousPIDs_; }
    const ScanHistory& scanHistory() const { return scanHistory_; }

    // scan() is dropped while a scan is in flight.
    void scan();
    void rescan();  // forgets dismissed PIDs and the previous scan, then scans
    void dismiss(Pid pid);
    void loadOpenFiles(Pid pid);  // once per PID; the result arrives later in openFiles()
    // A lookup in what the last scan or protection job found for the current projects; a row
    // not yet checked against them counts as protected.
    bool isProtected(const ProcessItem& item) const;
    // True once a scan has finished (published, or failed to list the processes).
    bool hasScanned() const { return scansFinished_ > 0; }
    // Runs `then` on the main thread once a scan has finished: at once when one has, else
    // after the first (started now when none is in flight). Dropped if the engine goes first.
    void afterFirstScan(std::function<void()> then);

  private:
    friend class EngineSettings;
    friend class Cleaning;
    friend class ScanEngine;

    struct Result;
    void startTimer();
    void publish(Result result);
    // Runs the waiters whose scan has now finished; starts the next scan if some still wait.
    void finishScan(const std::optional<std::string>& failure);
    // Runs `then` once a scan that starts after this call has finished, with the scan's
    // failure when it could not list the processes.
    void afterFreshScan(std::function<void(const std::optional<std::string>& failure)> then);
    void recordScanHistory(const std::vector<ProcessItem>& items);
    void fireNotificationIfNeeded(const std::vector<ProcessItem>& newItems,
                                  const std::optional<std::unordered_set<Pid>>& earlier);
    // The projects changed: forget what was known and check the shown rows again on a pool.
    void protectionChanged();
    void checkProtection();  // of the shown rows against the projects, on a pool

    ScanEngine& engine_;

    std::vector<ProcessItem> items_;
    bool isScanning_ = false;
    ListeningMap listeningPorts_;
    ContainerOwners containerOwners_;
    bool dockerUnanswered_ = false;
    CwdMap cwds_;
    ProcessTable processTable_;
    std::unordered_map<Pid, OpenFileList> openFiles_;
    std::optional<std::string> scanFailure_;
    // Per PID of the shown rows, whether it lies under the protected projects. Resolving
    // folders takes system calls that a hung network mount can stall, so it is done off the
    // main thread; protectionGeneration_ tells a stale answer from the current one.
    std::unordered_map<Pid, bool> protection_;
    std::uint64_t protectionGeneration_ = 0;

    std::unordered_set<Pid> dismissedPIDs_;
    std::optional<std::unordered_set<Pid>> previousPIDs_;
    ScanHistory scanHistory_{ScanHistory::defaultWindowDepth};
    std::unique_ptr<Timer> timer_;

    struct ScanWaiter {
        std::uint64_t scan = 0;  // runs once this scan (counted from 1) has finished
        std::function<void(const std::optional<std::string>& failure)> then;
    };
    std::uint64_t scansStarted_ = 0;
    std::uint64_t scansFinished_ = 0;
    std::vector<ScanWaiter> scanWaiters_;
};

}  // namespace vorlent
