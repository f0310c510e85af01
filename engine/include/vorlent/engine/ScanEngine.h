#pragma once
// The application's one stateful object, and the owner that wires its parts together:
// - settings(): the settings, persisted when assigned (EngineSettings);
// - scanCycle(): the timer, the scans and what the latest one found (ScanCycle);
// - cleaning(): ending processes and logging what ended (Cleaning);
// - cleanLog(), killService(), docker(): the services the parts and the tabs share;
// - openURL() and the automation actions: the entry points for other programs.
// The texts the engine shows are EngineTexts.
//
// Threading: every member of the engine and its parts is called on the main thread.
// Background work gets copies of its inputs and holds the engine only through std::weak_ptr,
// so results that arrive after the engine is gone are dropped. No locks.
//
// Observing: subscribe() registers a callback that runs once the published fields have taken
// their new values, with the set of fields that changed: once per scan result, once per
// setter, once per change of the kills in flight. Read the engine in the callback.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorlent/CleanLogFile.h"
#include "vorlent/engine/AsyncDockerService.h"
#include "vorlent/engine/Backend.h"
#include "vorlent/engine/CleanLogStore.h"
#include "vorlent/engine/Cleaning.h"
#include "vorlent/engine/EngineSettings.h"
#include "vorlent/engine/EngineTexts.h"
#include "vorlent/engine/KillService.h"
#include "vorlent/engine/Observable.h"
#include "vorlent/engine/ScanCycle.h"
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

    // Loads the settings and the clean log, starts the timer. Runs no scan (the app starts
    // one itself).
    static std::shared_ptr<ScanEngine> create(Environment environment);
    ~ScanEngine();
    ScanEngine(const ScanEngine&) = delete;
    ScanEngine& operator=(const ScanEngine&) = delete;

    [[nodiscard]] Subscription subscribe(std::function<void(const Changes&)> didChange) const {
        return didChange_.subscribe(std::move(didChange));
    }

    // The parts.
    EngineSettings& settings() { return settings_; }
    const EngineSettings& settings() const { return settings_; }
    ScanCycle& scanCycle() { return scanCycle_; }
    const ScanCycle& scanCycle() const { return scanCycle_; }
    Cleaning& cleaning() { return cleaning_; }
    const Cleaning& cleaning() const { return cleaning_; }

    // The shared services.
    CleanLogStore& cleanLog() { return *cleanLog_; }
    const CleanLogStore& cleanLog() const { return *cleanLog_; }
    // On the engine's pools (the Processes and Containers tabs use them directly).
    const KillService& killService() const { return *killService_; }
    const AsyncDockerService& docker() const { return *docker_; }
    const std::string& home() const { return env_.home; }

    // Entry points for other programs (URL scheme, automation actions).
    // vorlent://scan rescans; vorlent://clean cleans and posts the result notification.
    // Returns false for a URL that names no command (nothing happens).
    bool openURL(std::string_view url);
    // Rescans; returns the dialog text EngineTexts::scanActionDialog.
    std::string scanNowAction();
    // Cleans; the dialog text ("Cleaned 2 of 3." / "No unprotected safe-to-clean processes.")
    // arrives on the main thread.
    void cleanSafeStraysAction(std::function<void(std::string dialog)> completion);

  private:
    friend class EngineSettings;
    friend class ScanCycle;
    friend class Cleaning;

    explicit ScanEngine(Environment environment);
    // Tells the observers; call once the fields hold their new values.
    void announce(const Changes& changes) const {
        if (!changes.empty()) didChange_.notify(changes);
    }
    void postNotification(Notification notification);
    // Posts the blocked clean's notification and answers true when cleaning is blocked.
    bool cleanIsBlocked();

    Environment env_;
    std::unique_ptr<CleanLogStore> cleanLog_;
    Subscription cleanLogFailures_;
    std::unique_ptr<KillService> killService_;
    std::unique_ptr<AsyncDockerService> docker_;
    Signal<const Changes&> didChange_;
    // Last: they may reach the services above, and the timer (in the scan cycle) stops first.
    EngineSettings settings_{*this};
    ScanCycle scanCycle_{*this};
    Cleaning cleaning_{*this};
};

}  // namespace vorlent
