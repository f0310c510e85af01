#include "vorlent/PreferencesFile.h"

#include <chrono>
#include <system_error>

#include "vorlent/Paths.h"
#include "vorlent/SafeFile.h"

namespace vorlent {

namespace {

using nlohmann::json;

const json* lookup(const json& object, const std::string& key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool isBlank(std::string_view bytes) {
    return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool isStringList(const json& value) {
    if (!value.is_array()) return false;
    for (const json& element : value)
        if (!element.is_string()) return false;
    return true;
}

// The first known key whose value has the wrong type, as a reason a person can act on. Such a
// value must not read as "absent": a protected project written as a string instead of a list
// would then protect nothing, and a write of any other key would drop it for good.
std::optional<std::string> typeProblem(const json& object) {
    namespace Key = PreferenceKeys;
    for (const char* key : {Key::scanInterval, Key::elapsedThreshold}) {
        if (const json* value = lookup(object, key); value && !value->is_number())
            return std::string(key) + " must be a number";
    }
    for (const char* key :
         {Key::ignoredNames, Key::disabledKinds, Key::customRules, Key::protectedProjects}) {
        if (const json* value = lookup(object, key); value && !isStringList(*value))
            return std::string(key) + " must be a list of strings";
    }
    if (const json* value = lookup(object, Key::notificationsEnabled);
        value && !value->is_boolean())
        return std::string(Key::notificationsEnabled) + " must be true or false";
    return std::nullopt;
}

}  // namespace

PreferencesFile::PreferencesFile(std::filesystem::path file) : file_(std::move(file)) {}

PreferencesFile PreferencesFile::standard() {
    return PreferencesFile(Paths::preferencesFile());
}

PreferencesFile::Contents PreferencesFile::decode(std::string_view bytes) {
    Contents contents;
    if (isBlank(bytes)) return contents;
    auto parsed = SafeFile::parseJSON(bytes);
    if (parsed.failed()) {
        contents.unreadable = parsed.error;
    } else if (!parsed.value.is_object()) {
        contents.unreadable = "not a JSON object";
    } else if (auto problem = typeProblem(parsed.value)) {
        contents.unreadable = std::move(problem);
    } else {
        contents.object = std::move(parsed.value);
    }
    return contents;
}

PreferencesFile::Contents PreferencesFile::load() const {
    auto read = SafeFile::read(file_);
    switch (read.status) {
        case SafeFile::FileStatus::missing:
            return {};
        case SafeFile::FileStatus::unreadable: {
            Contents contents;
            contents.unreadable = read.error;
            return contents;
        }
        case SafeFile::FileStatus::ok:
            break;
    }
    return decode(read.value);
}

std::optional<double> PreferencesFile::getDouble(const std::string& key) const {
    json object = load().object;
    const json* value = lookup(object, key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<bool> PreferencesFile::getBool(const std::string& key) const {
    json object = load().object;
    const json* value = lookup(object, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::vector<std::string>> PreferencesFile::getStringList(
    const std::string& key) const {
    json object = load().object;
    const json* value = lookup(object, key);
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<std::string> list;
    list.reserve(value->size());
    for (const json& element : *value) {
        if (!element.is_string()) return std::nullopt;
        list.push_back(element.get<std::string>());
    }
    return list;
}

bool PreferencesFile::store(const std::string& key, json value) {
    Contents contents = load();
    // The user's protected projects and rules may be in there: never write over them.
    if (contents.unreadable) return false;
    contents.object[key] = std::move(value);
    try {
        // Replacement bytes for unencodable strings keep one bad value from blocking every write.
        return !Paths::writeFileAtomically(
                    file_,
                    contents.object.dump(2, ' ', false, json::error_handler_t::replace) + "\n")
                    .failed();
    } catch (...) {
        return false;
    }
}

bool PreferencesFile::setDouble(const std::string& key, double value) {
    return store(key, value);
}

bool PreferencesFile::setBool(const std::string& key, bool value) {
    return store(key, value);
}

bool PreferencesFile::setStringList(const std::string& key, const std::vector<std::string>& value) {
    return store(key, json(value));
}

bool PreferencesFile::resetToDefaults() {
    setAside_.reset();
    // Nothing is moved in a folder that another user could change (the write would be
    // refused there anyway, and the file would be left set aside).
    if (std::error_code ec; std::filesystem::exists(file_.parent_path(), ec) &&
                            !SafeFile::openPrivateFolder(file_.parent_path(), false))
        return false;
    if (load().unreadable) {
        setAside_ = SafeFile::setAside(file_, std::chrono::system_clock::now());
        if (!setAside_) return false;
    }
    return !Paths::writeFileAtomically(file_, "{}\n").failed();
}

}  // namespace vorlent
