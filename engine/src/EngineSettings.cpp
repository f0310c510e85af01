/*
 * Keeps the user's settings in memory and in step with the preferences store. Loading copies
 * stored values into the fields; a setter changes the field, writes it to the store and announces
 * it, and tells the scan cycle where its timer or protection depends on the value. While the store
 * cannot be read, cleaning is blocked, and a later successful read brings the stored values in.
 */
#include "vorlent/engine/EngineSettings.h"

#include <utility>

#include "vorlent/PreferencesFile.h"
#include "vorlent/engine/ScanEngine.h"

namespace vorlent {

using Field = ScanEngine::Field;

EngineSettings::EngineSettings(ScanEngine& engine) : engine_(engine) {}

// Stored values go straight into the fields: loading writes nothing back, restarts no timer
// and asks for no permission.
void EngineSettings::load() {
    auto& prefs = *engine_.env_.preferences;
    // Remembered so that reloadIfRepaired can tell whether the fields came from a store that could
    // not be read.
    loadedUnreadable_ = prefs.unreadableReason().has_value();
    namespace Key = PreferenceKeys;
    auto settings = ScanRun::readSettings(prefs);
    auto interval = prefs.getDouble(Key::scanInterval);
    auto notifications = prefs.getBool(Key::notificationsEnabled);

    elapsedThreshold_ = settings.elapsedThreshold;
    ignoredNames_ = std::move(settings.ignoredNames);
    disabledKinds_ = std::move(settings.disabledKinds);
    customRules_ = std::move(settings.customRules);
    protectedProjects_ = std::move(settings.protectedProjects);
    // An absent or non-positive interval leaves the field as it was, as an absent or false flag
    // does below. A repeated load therefore needs resetFields first, or old values would survive
    // it.
    if (interval && *interval > 0) scanInterval_ = *interval;
    if (notifications && *notifications) notificationsEnabled_ = true;
}

void EngineSettings::resetFields() {
    elapsedThreshold_ = ScanRules::defaultElapsedThreshold;
    ignoredNames_.clear();
    disabledKinds_.clear();
    customRules_.clear();
    protectedProjects_.clear();
    scanInterval_ = defaultScanInterval;
    notificationsEnabled_ = false;
}

// Acts only when the last load met an unreadable store and the store reads now. The load inside
// updates that mark, so one repair causes one reload. cleanAllSafe calls this before asking
// whether cleaning is blocked, so a repaired file counts at once, with its protected projects.
void EngineSettings::reloadIfRepaired() {
    if (!loadedUnreadable_ || engine_.env_.preferences->unreadableReason()) return;
    double interval = scanInterval_;
    resetFields();
    load();
    engine_.scanCycle_.protectionChanged();
    // The timer is restarted only for a different interval; an unchanged one keeps its current
    // countdown.
    if (scanInterval_ != interval) engine_.scanCycle_.startTimer();
    engine_.announce(ScanEngine::settingsFields());
}

std::optional<std::string> EngineSettings::preferencesUnreadableReason() const {
    return engine_.env_.preferences->unreadableReason();
}

std::string EngineSettings::preferencesLocation() const {
    return engine_.env_.preferences->location();
}

bool EngineSettings::resetPreferencesToDefaults() {
    // When the store cannot be reset, the fields stay as they are and nothing is announced.
    if (!engine_.env_.preferences->resetToDefaults()) return false;
    double interval = scanInterval_;
    resetFields();
    load();
    if (scanInterval_ != interval) engine_.scanCycle_.startTimer();
    engine_.announce(ScanEngine::settingsFields());
    return true;
}

// No value means cleaning may go ahead. Without a readable store the protected list in memory may
// be incomplete, and a clean could end processes the user meant to keep. An empty location just
// drops the "at" part of the sentence.
std::optional<std::string> EngineSettings::cleanBlockedReason() const {
    auto reason = engine_.env_.preferences->unreadableReason();
    if (!reason) return std::nullopt;
    std::string where = engine_.env_.preferences->location();
    return "Cleaning is off: the preferences" + (where.empty() ? "" : " at " + where) +
           " cannot be read (" + *reason + "), so the protected projects are unknown.";
}

ScanRun::Settings EngineSettings::scanSettings() const {
    // The protected projects are checked by the scan cycle against its own generation.
    return {elapsedThreshold_, ignoredNames_, disabledKinds_, customRules_, {}};
}

void EngineSettings::setScanInterval(double seconds) {
    scanInterval_ = seconds;
    engine_.env_.preferences->setDouble(PreferenceKeys::scanInterval, seconds);
    engine_.scanCycle_.startTimer();
    engine_.announce({Field::scanInterval});
}

void EngineSettings::setElapsedThreshold(double seconds) {
    elapsedThreshold_ = seconds;
    engine_.env_.preferences->setDouble(PreferenceKeys::elapsedThreshold, seconds);
    engine_.announce({Field::elapsedThreshold});
}

void EngineSettings::setIgnoredNames(std::vector<std::string> names) {
    ignoredNames_ = std::move(names);
    engine_.env_.preferences->setStringList(PreferenceKeys::ignoredNames, ignoredNames_);
    engine_.announce({Field::ignoredNames});
}

void EngineSettings::setProtectedProjects(std::vector<std::string> paths) {
    protectedProjects_ = std::move(paths);
    engine_.env_.preferences->setStringList(PreferenceKeys::protectedProjects, protectedProjects_);
    // The scan cycle is told before the announcement, so listeners that react to it find the cycle
    // already informed.
    engine_.scanCycle_.protectionChanged();
    engine_.announce({Field::protectedProjects});
}

void EngineSettings::setDisabledKinds(ScanRules::KindSet kinds) {
    disabledKinds_ = std::move(kinds);
    // The set is stored as raw strings, picked by walking all the known kinds rather than the set
    // itself.
    std::vector<std::string> raw;
    // Declaration order keeps the stored list stable; the order carries no meaning.
    for (auto kind : ProcessKinds::allCases())
        if (disabledKinds_.count(kind)) raw.emplace_back(ProcessKinds::rawValue(kind));
    engine_.env_.preferences->setStringList(PreferenceKeys::disabledKinds, raw);
    engine_.announce({Field::disabledKinds});
}

void EngineSettings::setCustomRules(std::vector<CustomRule> rules) {
    customRules_ = std::move(rules);
    std::vector<std::string> lines;
    lines.reserve(customRules_.size());
    // One serialized string per rule, in the order given.
    for (const auto& rule : customRules_) lines.push_back(CustomRule::serialize(rule));
    engine_.env_.preferences->setStringList(PreferenceKeys::customRules, lines);
    engine_.announce({Field::customRules});
}

void EngineSettings::setNotificationsEnabled(bool enabled) {
    bool was = notificationsEnabled_;
    notificationsEnabled_ = enabled;
    engine_.env_.preferences->setBool(PreferenceKeys::notificationsEnabled, enabled);
    engine_.announce({Field::notificationsEnabled});
    // Permission is asked for only on the change from off to on. Setting it on again asks nothing,
    // and neither does the switch back to off after a refusal, so the two methods cannot call each
    // other in a loop.
    if (enabled && !was) requestNotificationPermission();
}

// The setting is already on and announced while the answer is pending. A grant needs no further
// step; a refusal goes through the setter, so the stored value and the listeners follow too.
void EngineSettings::requestNotificationPermission() {
    std::weak_ptr<ScanEngine> weak = engine_.weak_from_this();
    // The main queue is captured by itself because the engine may be gone when the answer comes;
    // the weak pointer is locked only once back on the main thread.
    engine_.env_.notifications->requestAuthorization(
        [weak, main = engine_.env_.main](bool granted) {
            if (granted) return;
            // The answer may come on any thread; the engine is only touched on the main thread.
            main->post([weak] {
                if (auto self = weak.lock()) self->settings().setNotificationsEnabled(false);
            });
        });
}

}  // namespace vorlent
