#pragma once
// The preferences store shared by the tray app and the CLI: one JSON object in
// $XDG_CONFIG_HOME/Vorlent/preferences.json. Typed getters answer absent for a missing key,
// a value of another type, or a file that does not parse. Every write re-reads the file,
// changes one key and replaces the whole file atomically.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorlent {

class PreferencesFile {
  public:
    explicit PreferencesFile(std::filesystem::path file);
    static PreferencesFile standard();  // Paths::preferencesFile()

    const std::filesystem::path& path() const { return file_; }

    std::optional<double> getDouble(const std::string& key) const;
    std::optional<bool> getBool(const std::string& key) const;
    std::optional<std::vector<std::string>> getStringList(const std::string& key) const;

    void setDouble(const std::string& key, double value);
    void setBool(const std::string& key, bool value);
    void setStringList(const std::string& key, const std::vector<std::string>& value);

  private:
    std::filesystem::path file_;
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
