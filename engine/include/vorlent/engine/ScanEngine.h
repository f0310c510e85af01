#pragma once
// The application's one stateful object: settings (persisted when assigned), the results of
// the last scan, the clean log, the scan timer, cleaning and the URL / automation entry points.
//
// Threading: every member is called on the main thread. Background work gets copies of its
// inputs and holds the engine only through std::weak_ptr, so results that arrive after the
// engine is gone are dropped. No locks.
//
// Observing: subscribe() registers a callback that runs once the published fields have taken
// their new values, with the set of fields that changed: once per scan result, once per
// setter, once per change of the kills in flight. Read the engine in the callback.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorlent/AncestryResolver.h"
#include "vorlent/CleanEvent.h"
#include "vorlent/CleanLogFile.h"
#include "vorlent/Container.h"
#include "vorlent/CustomRule.h"
#include "vorlent/CwdResolver.h"
#include "vorlent/OpenFilesResolver.h"
#include "vorlent/PortRegistry.h"
#include "vorlent/ProcessItem.h"
#include "vorlent/ScanHistory.h"
#include "vorlent/engine/AsyncDockerService.h"
#include "vorlent/engine/Backend.h"
#include "vorlent/engine/CleanLogStore.h"
#include "vorlent/engine/KillService.h"
#include "vorlent/engine/Observable.h"
#include "vorlent/engine/Seams.h"

namespace vorlent {

// Everything the engine needs from the outside. The first five and scanBackend are required;
// the rest default to the real system.
struct Environment {
    std::shared_ptr<PreferencesStore> preferences;
    std::shared_ptr<MainScheduler> main;
    std::shared_ptr<WorkPool> userInitiatedPool;  // scans, open-file loads
    std::shared_ptr<WorkPool> defaultPool;        // kills, Docker requests
    std::shared_ptr<NotificationService> notifications;

    std::string home;                    // empty: Paths::homeDirectory()
    std::filesystem::path cleanLogFile;  // empty: CleanLogFile::defaultFileURL()
    std::int64_t cleanLogCap = CleanLogFile::retentionCap;
    Clock clock;      // empty: the system clock
    UUIDSource uuid;  // empty: makeUUID
    // Empty: no listing, and every scan fails. A program sets ScanBackend::real with the
    // process source it picked when it started.
    ScanBackend scanBackend;
    KillFunction kill = realKill();
    DockerBackend docker = DockerBackend::real();
};

class ScanEngine : public std::enable_shared_from_this<ScanEngine> {
  public:
    // The published fields.
    enum class Field {
        items,
        isScanning,
        listeningPorts,
        containerOwners,
        cwds,
        processTable,
        openFiles,
        scanInterval,
        elapsedThreshold,
        ignoredNames,
        protectedProjects,
        disabledKinds,
        customRules,
        notificationsEnabled,
        // The set of instances being ended changed (killService().isBeingKilled).
        killsInFlight,
        scanFailure,  // keep last: Changes::fields() walks up to it
    };

    // The fields one notification reports.
    class Changes {
      public:
        Changes() = default;
        Changes(std::initializer_list<Field> fields) {
            for (auto field : fields) add(field);
        }
        void add(Field field) { bits_ |= bit(field); }
        bool contains(Field field) const { return (bits_ & bit(field)) != 0; }
        bool containsAny(const Changes& other) const { return (bits_ & other.bits_) != 0; }
        bool empty() const { return bits_ == 0; }
        // In declaration order.
        std::vector<Field> fields() const {
            std::vector<Field> out;
            for (int i = 0; i <= static_cast<int>(Field::scanFailure); ++i)
                if (contains(static_cast<Field>(i))) out.push_back(static_cast<Field>(i));
            return out;
        }
        bool operator==(const Changes&) const = default;

      private:
        static std::uint32_t bit(Field field) {
            return std::uint32_t{1} << static_cast<unsigned>(field);
        }
        std::uint32_t bits_ = 0;
    };
    // Every setting (what a settings editor shows).
    static Changes settingsFields() {
        return {Field::scanInterval,        Field::elapsedThreshold, Field::ignoredNames,
                Field::protectedProjects,   Field::disabledKinds,    Field::customRules,
                Field::notificationsEnabled};
    }

    struct CleanSummary {
        std::int64_t requested = 0;
        std::int64_t cleaned = 0;
        std::int64_t reclaimedKB = 0;
        // Why the clean could not look for targets (cleaning is blocked, or the scan it ran
        // first could not list the processes); empty when it could.
        std::string notRunReason = {};
        // Why the processes that did not end were not ended, as the kill said: each distinct
        // reason once, in PID order. Reasons are the kill's own words (they may quote a
        // process name); the texts below make them inert.
        std::vector<std::string> notEndedReasons = {};
        bool operator==(const CleanSummary&) const = default;
    };

    static constexpr double defaultScanInterval = 120.0;
    static constexpr std::int64_t openFilesCap = OpenFilesResolver::defaultCap;

    // Loads the settings and the clean log, starts the timer. Runs no scan (the app starts
    // one itself).
    static std::shared_ptr<ScanEngine> create(Environment environment);
    ~ScanEngine();
    ScanEngine(const ScanEngine&) = delete;
    ScanEngine& operator=(const ScanEngine&) = delete;

    [[nodiscard]] Subscription subscribe(std::function<void(const Changes&)> didChange) const {
        return didChange_.subscribe(std::move(didChange));
    }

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

    // Settings. Each setter stores, then persists (and has the side effects described there).
    double scanInterval() const { return scanInterval_; }
    void setScanInterval(double seconds);  // also restarts the timer
    double elapsedThreshold() const { return elapsedThreshold_; }
    void setElapsedThreshold(double seconds);
    const std::vector<std::string>& ignoredNames() const { return ignoredNames_; }
    void setIgnoredNames(std::vector<std::string> names);
    const std::vector<std::string>& protectedProjects() const { return protectedProjects_; }
    void setProtectedProjects(std::vector<std::string> paths);
    const ScanCore::KindSet& disabledKinds() const { return disabledKinds_; }
    void setDisabledKinds(ScanCore::KindSet kinds);
    const std::vector<CustomRule>& customRules() const { return customRules_; }
    void setCustomRules(std::vector<CustomRule> rules);
    bool notificationsEnabled() const { return notificationsEnabled_; }
    // Turning it on asks for permission; a refusal turns it back off.
    void setNotificationsEnabled(bool enabled);

    // Why the preferences cannot be read right now (absent when they can). While they cannot,
    // the settings in use are the defaults, setters change this session only, and cleaning
    // is blocked.
    std::optional<std::string> preferencesUnreadableReason() const;
    // Where the preferences live, for messages; empty when nowhere in particular.
    std::string preferencesLocation() const { return env_.preferences->location(); }
    // Sets unreadable preferences aside, writes the defaults and loads them. False when that
    // failed; then nothing changed.
    bool resetPreferencesToDefaults();
    // Why "Clean all", vorlent://clean and CleanSafeStrays do nothing now: the preferences
    // cannot be read, so the protected projects are unknown. Absent when cleaning may go
    // ahead. Killing one process the user picked is never blocked.
    std::optional<std::string> cleanBlockedReason() const;

    // Unpublished state.
    CleanLogStore& cleanLog() { return *cleanLog_; }
    const CleanLogStore& cleanLog() const { return *cleanLog_; }
    const std::unordered_set<Pid>& dismissedPIDs() const { return dismissedPIDs_; }
    const std::optional<std::unordered_set<Pid>>& previousPIDs() const { return previousPIDs_; }
    const ScanHistory& scanHistory() const { return scanHistory_; }
    const std::string& home() const { return env_.home; }

    // Services on the engine's pools (the Processes and Containers tabs use them directly).
    const KillService& killService() const { return *killService_; }
    const AsyncDockerService& docker() const { return *docker_; }

    // Scan cycle. scan() is dropped while a scan is in flight.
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

    // Cleaning.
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
    // the processes it ended from items at once, not only at the rescan that follows.
    // A row's kill that was refused calls onRefused on the main thread with what to tell the
    // user (killRefusedMessage); it is not called when the process ended, or when another
    // kill of the same process is already running (that one reports it).
    void killItem(const ProcessItem& item,
                  std::function<void(const std::string& message)> onRefused = {});
    // A list's clean that left some running calls onRefused on the main thread with the
    // dialog text ("Cleaned 1 of 2.\nNot ended: PID 8 now runs vim.").
    void cleanItems(const std::vector<ProcessItem>& items,
                    std::function<void(const std::string& message)> onRefused = {});

    // Entry points for other programs (URL scheme, automation actions).
    // vorlent://scan rescans; vorlent://clean cleans and posts the result notification.
    // Returns false for a URL that names no command (nothing happens).
    bool openURL(std::string_view url);
    // Rescans; returns the dialog text "Rescanning for strays.".
    std::string scanNowAction();
    // Cleans; the dialog text ("Cleaned 2 of 3." / "No unprotected safe-to-clean processes.")
    // arrives on the main thread.
    void cleanSafeStraysAction(std::function<void(std::string dialog)> completion);

    // Texts.
    static Notification newStrayNotification(const std::vector<ProcessItem>& newItems);
    static Notification cleanResultNotification(const CleanSummary& summary);
    // What a clean that cleanBlockedReason() stopped posts.
    static Notification cleanBlockedNotification(const std::string& reason);
    static std::string cleanActionDialog(const CleanSummary& summary);
    // What a refused row's kill tells the user: "pytest (PID 8) was not ended: PID 8 now
    // runs vim." The label and the reason are made inert and the reason is kept short.
    static std::string killRefusedMessage(const ProcessItem& item, const std::string& reason);
    // What the settings window says over preferences it cannot read. The path and the reason
    // (a parser's message may quote any byte) are made inert and the reason is kept short.
    static std::string unreadablePreferencesMessage(const std::string& path,
                                                    const std::string& reason);
    static constexpr const char* scanActionDialog = "Rescanning for strays.";

  private:
    explicit ScanEngine(Environment environment);
    void loadSettings();
    // Loads the settings again once preferences that were unreadable at load can be read.
    void reloadSettingsIfRepaired();
    void resetSettingsFields();
    void reportCleanLogFailure(const std::string& reason);
    CwdMap cwdsOf(const std::vector<ProcessItem>& items) const;
    void recordCleaned(const std::vector<ProcessItem>& items, const KillResultMap& outcomes,
                       const CwdMap& listed);
    void startTimer();
    // Tells the observers; call once the fields hold their new values.
    void announce(const Changes& changes) const {
        if (!changes.empty()) didChange_.notify(changes);
    }
    struct ScanResult;
    void publish(ScanResult result);
    // Runs the waiters whose scan has now finished; starts the next scan if some still wait.
    void finishScan(const std::optional<std::string>& failure);
    // Runs `then` once a scan that starts after this call has finished, with the scan's
    // failure when it could not list the processes.
    void afterFreshScan(std::function<void(const std::optional<std::string>& failure)> then);
    struct CleanTally;
    struct CleanRequest;
    using CleanRequests = std::shared_ptr<std::vector<CleanRequest>>;
    void startCleanRun(std::vector<CleanRequest> requests);
    // Once no kill runs, a fresh scan, then cleanFreshlyScanned.
    void scanForClean(const CleanRequests& requests);
    void cleanFreshlyScanned(const CleanRequests& requests,
                             const std::optional<std::string>& failure);
    static void completeCleanRequests(std::vector<CleanRequest>& requests, const CleanTally& tally,
                                      const std::optional<std::string>& notRunReason);
    void cleanRunFinished(const CleanTally& tally);
    void recordScanHistory(const std::vector<ProcessItem>& items);
    void dropEnded(const std::vector<ProcessItem>& items, const KillResultMap& outcomes);
    void fireNotificationIfNeeded(const std::vector<ProcessItem>& newItems,
                                  const std::optional<std::unordered_set<Pid>>& earlier);
    void requestNotificationPermission();
    // The projects changed: forget what was known and check the shown rows again on a pool.
    void protectionChanged();
    void checkProtection();  // of the shown rows against protectedProjects_, on a pool
    void postNotification(Notification notification);

    Environment env_;

    std::vector<ProcessItem> items_;
    bool isScanning_ = false;
    ListeningMap listeningPorts_;
    ContainerOwners containerOwners_;
    bool dockerUnanswered_ = false;
    CwdMap cwds_;
    ProcessTable processTable_;
    std::unordered_map<Pid, OpenFileList> openFiles_;
    std::optional<std::string> scanFailure_;
    double scanInterval_ = defaultScanInterval;
    double elapsedThreshold_ = ScanCore::defaultElapsedThreshold;
    std::vector<std::string> ignoredNames_;
    std::vector<std::string> protectedProjects_;
    // Per PID of the shown rows, whether it lies under protectedProjects_. Resolving folders
    // takes system calls that a hung network mount can stall, so it is done off the main
    // thread; protectionGeneration_ tells a stale answer from the current one.
    std::unordered_map<Pid, bool> protection_;
    std::uint64_t protectionGeneration_ = 0;
    ScanCore::KindSet disabledKinds_;
    std::vector<CustomRule> customRules_;
    bool notificationsEnabled_ = false;
    bool settingsLoadedUnreadable_ = false;

    std::unique_ptr<CleanLogStore> cleanLog_;
    Subscription cleanLogFailures_;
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
    bool cleanRunning_ = false;
    std::vector<CleanRequest> queuedCleans_;  // asked for while a clean runs

    std::unique_ptr<KillService> killService_;
    std::unique_ptr<AsyncDockerService> docker_;
    Signal<const Changes&> didChange_;
};

}  // namespace vorlent
