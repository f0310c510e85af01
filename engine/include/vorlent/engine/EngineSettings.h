#pragma once
// The engine's settings: what the user chose, loaded from the preferences when the engine is
// made and written back on every assignment. Part of a ScanEngine (engine.settings()); main
// thread only.

#include <optional>
#include <string>
#include <vector>

#include "vorlent/CustomRule.h"
#include "vorlent/ScanRules.h"
#include "vorlent/ScanRun.h"

namespace vorlent {

class ScanEngine;

class EngineSettings {
  public:
    static constexpr double defaultScanInterval = 120.0;

    explicit EngineSettings(ScanEngine& engine);
    EngineSettings(const EngineSettings&) = delete;
    EngineSettings& operator=(const EngineSettings&) = delete;

    // Each setter stores, then persists, announces its field (and has the side effects
    // described there).
    double scanInterval() const { return scanInterval_; }
    void setScanInterval(double seconds);  // also restarts the scan timer
    double elapsedThreshold() const { return elapsedThreshold_; }
    void setElapsedThreshold(double seconds);
    const std::vector<std::string>& ignoredNames() const { return ignoredNames_; }
    void setIgnoredNames(std::vector<std::string> names);
    const std::vector<std::string>& protectedProjects() const { return protectedProjects_; }
    // Also checks the shown rows against the new list (see ScanCycle::isProtected).
    void setProtectedProjects(std::vector<std::string> paths);
    const ScanRules::KindSet& disabledKinds() const { return disabledKinds_; }
    void setDisabledKinds(ScanRules::KindSet kinds);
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
    std::string preferencesLocation() const;
    // Sets unreadable preferences aside, writes the defaults and loads them. False when that
    // failed; then nothing changed.
    bool resetPreferencesToDefaults();
    // Why "Clean all", vorlent://clean and CleanSafeStrays do nothing now: the preferences
    // cannot be read, so the protected projects are unknown. Absent when cleaning may go
    // ahead. Killing one process the user picked is never blocked.
    std::optional<std::string> cleanBlockedReason() const;

    // What a scan's enumeration reads of them.
    ScanRun::Settings scanSettings() const;

  private:
    friend class ScanCycle;
    friend class Cleaning;
    friend class ScanEngine;

    void load();
    // Loads the settings again once preferences that were unreadable at load can be read.
    void reloadIfRepaired();
    void resetFields();
    void requestNotificationPermission();

    ScanEngine& engine_;
    double scanInterval_ = defaultScanInterval;
    double elapsedThreshold_ = ScanRules::defaultElapsedThreshold;
    std::vector<std::string> ignoredNames_;
    std::vector<std::string> protectedProjects_;
    ScanRules::KindSet disabledKinds_;
    std::vector<CustomRule> customRules_;
    bool notificationsEnabled_ = false;
    bool loadedUnreadable_ = false;
};

}  // namespace vorlent
