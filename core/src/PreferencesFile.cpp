/*
 * Keeps typed settings as keys of one JSON object in a file. Nothing is cached: each get and each
 * set reads the file again, so a change made elsewhere shows at the next call. A set changes one
 * key in the loaded object and writes the whole object back. The getters answer a missing key and
 * a value of the wrong type alike, with no value.
 */
#include "vorlent/PreferencesFile.h"

#include <nlohmann/json.hpp>

#include "vorlent/Paths.h"

namespace vorlent {

namespace {

using nlohmann::json;

// The whole file as an object; anything unreadable or not an object reads as empty.
json load(const std::filesystem::path& file) {
    auto bytes = Paths::readFile(file);
    if (!bytes) return json::object();
    // The last argument turns exceptions off; malformed text then comes back as a discarded value,
    // which the next line tests.
    json parsed = json::parse(*bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return json::object();
    return parsed;
}

// The returned pointer leads into the given object, so the caller must keep that object alive and
// unchanged while using it. The getters hold theirs in a local for this reason.
const json* lookup(const json& object, const std::string& key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

void store(const std::filesystem::path& file, const std::string& key, json value) {
    json object = load(file);
    object[key] = std::move(value);
    // Replacement bytes for unencodable strings keep one bad value from blocking every write.
    Paths::writeFileAtomically(file,
                               object.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

}  // namespace

PreferencesFile::PreferencesFile(std::filesystem::path file) : file_(std::move(file)) {}

PreferencesFile PreferencesFile::standard() {
    return PreferencesFile(Paths::preferencesFile());
}

std::optional<double> PreferencesFile::getDouble(const std::string& key) const {
    json object = load(file_);
    const json* value = lookup(object, key);
    // Integers count as numbers too, so a hand-written 5 reads as 5.0.
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<bool> PreferencesFile::getBool(const std::string& key) const {
    json object = load(file_);
    const json* value = lookup(object, key);
    // Only true and false are accepted; 1 or "true" gives no value.
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::vector<std::string>> PreferencesFile::getStringList(
    const std::string& key) const {
    json object = load(file_);
    const json* value = lookup(object, key);
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<std::string> list;
    list.reserve(value->size());
    for (const json& element : *value) {
        // One element that is not a string rejects the list as a whole, so a caller never gets a
        // silently shortened one. An empty array is a valid, empty list.
        if (!element.is_string()) return std::nullopt;
        list.push_back(element.get<std::string>());
    }
    return list;
}

void PreferencesFile::setDouble(const std::string& key, double value) {
    store(file_, key, value);
}

void PreferencesFile::setBool(const std::string& key, bool value) {
    store(file_, key, value);
}

void PreferencesFile::setStringList(const std::string& key, const std::vector<std::string>& value) {
    store(file_, key, json(value));
}

}  // namespace vorlent
