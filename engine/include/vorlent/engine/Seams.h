#pragma once
// The engine's only contact with the desktop: small interfaces that the tray app implements
// with Qt and D-Bus, and that tests implement with deterministic fakes
// (vorlent/engine/testing/Fakes.h).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorlent/CleanEvent.h"
#include "vorlent/PreferencesFile.h"

namespace vorlent {

// Typed settings by key. A missing key, or a value of another type, reads as absent.
// A store whose settings exist but cannot be read says why in unreadableReason(); it reads as
// empty and ignores writes, so nothing the user had is overwritten, until resetToDefaults().
class PreferencesStore {
  public:
    virtual ~PreferencesStore() = default;
    virtual std::optional<std::string> unreadableReason() const { return std::nullopt; }
    // Where the settings live, for messages; empty when nowhere in particular.
    virtual std::string location() const { return {}; }
    // Sets unreadable settings aside and starts over with the defaults. False when that failed
    // (and nothing was lost).
    virtual bool resetToDefaults() { return false; }
    virtual std::optional<double> getDouble(const std::string& key) const = 0;
    virtual std::optional<bool> getBool(const std::string& key) const = 0;
    virtual std::optional<std::vector<std::string>> getStringList(const std::string& key) const = 0;
    virtual void setDouble(const std::string& key, double value) = 0;
    virtual void setBool(const std::string& key, bool value) = 0;
    virtual void setStringList(const std::string& key, const std::vector<std::string>& value) = 0;
};

// The preferences.json the CLI reads too.
class FilePreferencesStore final : public PreferencesStore {
  public:
    explicit FilePreferencesStore(PreferencesFile file) : file_(std::move(file)) {}
    static std::shared_ptr<FilePreferencesStore> standard();  // Paths::preferencesFile()

    std::optional<double> getDouble(const std::string& key) const override;
    std::optional<bool> getBool(const std::string& key) const override;
    std::optional<std::vector<std::string>> getStringList(const std::string& key) const override;
    void setDouble(const std::string& key, double value) override;
    void setBool(const std::string& key, bool value) override;
    void setStringList(const std::string& key, const std::vector<std::string>& value) override;
    std::optional<std::string> unreadableReason() const override {
        return file_.unreadableReason();
    }
    std::string location() const override { return file_.path().string(); }
    bool resetToDefaults() override { return file_.resetToDefaults(); }

    const PreferencesFile& file() const { return file_; }

  private:
    PreferencesFile file_;
};

// A repeating timer. Destroying it invalidates it; after invalidate() no callback runs.
class Timer {
  public:
    virtual ~Timer() = default;
    virtual void invalidate() = 0;
};

// The main thread's event loop.
class MainScheduler {
  public:
    virtual ~MainScheduler() = default;
    // Runs `work` later on the main thread, in submission order. Callable from any thread.
    virtual void post(std::function<void()> work) = 0;
    // Main thread only. The first tick comes one full period after scheduling.
    virtual std::unique_ptr<Timer> scheduleRepeating(double periodSeconds,
                                                     std::function<void()> tick) = 0;
};

// Background work; every submitted job runs once, off the main thread. Callable from the main
// thread. Many jobs may run at once.
class WorkPool {
  public:
    virtual ~WorkPool() = default;
    virtual void submit(std::function<void()> job) = 0;
};

enum class AuthorizationStatus { notDetermined, denied, authorized };

struct Notification {
    std::string title;
    std::string body;
    bool defaultSound = true;
    std::string identifier;  // a new UUID per notification
    bool operator==(const Notification&) const = default;
};

// Desktop notifications. Completions may run on any thread; the engine hops to the main
// thread itself.
class NotificationService {
  public:
    virtual ~NotificationService() = default;
    // Alerts and sounds (no badge). granted false on denial or error.
    virtual void requestAuthorization(std::function<void(bool granted)> completion) = 0;
    virtual void authorizationStatus(std::function<void(AuthorizationStatus)> completion) = 0;
    // Delivered at once; no trigger, no completion; failures are silent.
    virtual void post(const Notification& notification) = 0;
};

using Clock = std::function<Timestamp()>;
using UUIDSource = std::function<std::string()>;

// A random (version 4) UUID in its standard lower-case text form.
std::string makeUUID();

}  // namespace vorlent
