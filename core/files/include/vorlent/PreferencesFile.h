#pragma once
// The preferences store shared by the tray app and the CLI: one JSON object in
// $XDG_CONFIG_HOME/Vorlent/preferences.json. Typed getters answer absent for a missing key,
// a value of another type, or a file that cannot be read. Every write re-reads the file,
// changes one key and replaces the whole file atomically.
//
// A file that is there but cannot be read or decoded (mode 000, a FIFO, a directory, invalid
// UTF-8, a comment, a trailing comma, too big, too deep, not an object, a known key whose
// value has the wrong type, such as a protected project given as a string) holds settings the
// user may still want: no write replaces it. It stays untouched until resetToDefaults() sets
// it aside. A missing or blank file is simply the defaults, and writable.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlent {

class PreferencesFile {
  public:
    // What the file holds right now.
    struct Contents {
        nlohmann::json object = nlohmann::json::object();  // empty unless readable
        std::optional<std::string> unreadable;  // the reason, when the file cannot be used
    };

    explicit PreferencesFile(std::filesystem::path file);
    static PreferencesFile standard();  // Paths::preferencesFile()

    const std::filesystem::path& path() const { return file_; }

    // Decodes the bytes of a preferences file: an object, or the reason it is not one.
    static Contents decode(std::string_view bytes);
    // Reads and decodes the file (missing or blank: an empty object).
    Contents load() const;
    // The reason the file cannot be used, read afresh; absent when it can (or is missing).
    std::optional<std::string> unreadableReason() const { return load().unreadable; }

    std::optional<double> getDouble(const std::string& key) const;
    std::optional<bool> getBool(const std::string& key) const;
    std::optional<std::vector<std::string>> getStringList(const std::string& key) const;

    // False when nothing was written: the file is unreadable, or the write failed.
    bool setDouble(const std::string& key, double value);
    bool setBool(const std::string& key, bool value);
    bool setStringList(const std::string& key, const std::vector<std::string>& value);

    // Moves an unreadable file aside as preferences.json.unreadable-<UTC time> (the bytes are
    // kept as they are, whatever they are), then writes an empty object: every setting at its
    // default. A readable file is simply replaced by the defaults. False when the file could
    // not be moved aside or the defaults could not be written; then nothing was lost.
    bool resetToDefaults();
    // Where the last resetToDefaults() put the old file, if it moved one.
    const std::optional<std::filesystem::path>& setAsidePath() const { return setAside_; }

  private:
    bool store(const std::string& key, nlohmann::json value);

    std::filesystem::path file_;
    std::optional<std::filesystem::path> setAside_;
};

namespace PreferenceKeys {
inline constexpr const char* scanInterval = "scanInterval";
inline constexpr const char* elapsedThreshold = "elapsedThreshold";
inline constexpr const char* ignoredNames = "ignoredNames";
inline constexpr const char* disabledKinds = "disabledKinds";
inline constexpr const char* customRules = "customRules";
inline constexpr const char* protectedProjects = "protectedProjects";
inline constexpr const char* notificationsEnabled = "notificationsEnabled";
}  // namespace PreferenceKeys

}  // namespace vorlent
