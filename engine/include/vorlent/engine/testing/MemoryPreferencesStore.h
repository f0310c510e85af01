#pragma once
// A preferences store in memory, for tests: it records every write and can play an
// unreadable file.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorlent/engine/Seams.h"

namespace vorlent::testing {

// Values kept in memory only.
class MemoryPreferencesStore final : public PreferencesStore {
  public:
    using Value = std::variant<double, bool, std::vector<std::string>>;

    std::optional<double> getDouble(const std::string& key) const override;
    std::optional<bool> getBool(const std::string& key) const override;
    std::optional<std::vector<std::string>> getStringList(const std::string& key) const override;
    void setDouble(const std::string& key, double value) override;
    void setBool(const std::string& key, bool value) override;
    void setStringList(const std::string& key, const std::vector<std::string>& value) override;
    std::optional<std::string> unreadableReason() const override { return unreadable; }
    // Forgets every value and the unreadable state.
    bool resetToDefaults() override;

    // Set by tests: the store then behaves as an unreadable file (reads empty, ignores writes).
    std::optional<std::string> unreadable;
    // Every write in order, for tests that check what was persisted and when.
    struct Write {
        std::string key;
        Value value;
        bool operator==(const Write&) const = default;
    };
    std::map<std::string, Value> values;
    std::vector<Write> writes;
};

}  // namespace vorlent::testing
