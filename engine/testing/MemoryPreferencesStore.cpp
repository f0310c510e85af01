/*
 * Keeps preferences in a map of typed values, so tests can use a store without a file. Reads share
 * one typed lookup, while writes change the map and are also logged in call order. While the
 * unreadable marker is set, reads give nothing and writes are neither stored nor logged.
 */
#include "vorlent/engine/testing/MemoryPreferencesStore.h"

namespace vorlent::testing {

namespace {
template <class T>
std::optional<T> lookup(const std::map<std::string, MemoryPreferencesStore::Value>& values,
                        const std::optional<std::string>& unreadable, const std::string& key) {
    if (unreadable) return std::nullopt;
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    // A value held under another type reads as absent: a bool asked for as a double gives nullopt.
    if (auto* v = std::get_if<T>(&it->second)) return *v;
    return std::nullopt;
}
}  // namespace

std::optional<double> MemoryPreferencesStore::getDouble(const std::string& key) const {
    return lookup<double>(values, unreadable, key);
}
std::optional<bool> MemoryPreferencesStore::getBool(const std::string& key) const {
    return lookup<bool>(values, unreadable, key);
}
std::optional<std::vector<std::string>> MemoryPreferencesStore::getStringList(
    const std::string& key) const {
    return lookup<std::vector<std::string>>(values, unreadable, key);
}
void MemoryPreferencesStore::setDouble(const std::string& key, double value) {
    if (unreadable) return;
    values[key] = value;
    writes.push_back({key, value});
}
void MemoryPreferencesStore::setBool(const std::string& key, bool value) {
    if (unreadable) return;
    values[key] = value;
    writes.push_back({key, value});
}
void MemoryPreferencesStore::setStringList(const std::string& key,
                                           const std::vector<std::string>& value) {
    if (unreadable) return;
    values[key] = value;
    writes.push_back({key, value});
}
bool MemoryPreferencesStore::resetToDefaults() {
    values.clear();
    // Dropping the marker lets later writes through again; the log of writes is kept.
    unreadable.reset();
    return true;
}

}  // namespace vorlent::testing
