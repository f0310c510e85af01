/*
 * Adapts a preferences file to the store interface by forwarding each typed read and write to one
 * held file object, and makes random identifiers in the lowercase UUID text form. An identifier is
 * taken from the Linux kernel when its answer passes a strict shape check; otherwise it is
 * assembled from std::random_device.
 */
#include "vorlent/engine/Seams.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <random>

#include "vorlent/Text.h"

namespace vorlent {

std::shared_ptr<FilePreferencesStore> FilePreferencesStore::standard() {
    return std::make_shared<FilePreferencesStore>(PreferencesFile::standard());
}

std::optional<double> FilePreferencesStore::getDouble(const std::string& key) const {
    return file_.getDouble(key);
}
std::optional<bool> FilePreferencesStore::getBool(const std::string& key) const {
    return file_.getBool(key);
}
std::optional<std::vector<std::string>> FilePreferencesStore::getStringList(
    const std::string& key) const {
    return file_.getStringList(key);
}
void FilePreferencesStore::setDouble(const std::string& key, double value) {
    file_.setDouble(key, value);
}
void FilePreferencesStore::setBool(const std::string& key, bool value) {
    file_.setBool(key, value);
}
void FilePreferencesStore::setStringList(const std::string& key,
                                         const std::vector<std::string>& value) {
    file_.setStringList(key, value);
}

namespace {
// Uppercase hex fails, and so does the empty line left by a failed read, which sends makeUUID to
// its fallback.
bool isUUIDText(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = s[i];
        if (dash != (c == '-')) return false;
        if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}
}  // namespace

std::string makeUUID() {
    // The kernel's generator is the simplest source of a well-seeded v4 UUID.
    if (std::ifstream in("/proc/sys/kernel/random/uuid"); in) {
        std::string line;
        std::getline(in, line);
        if (isUUIDText(line)) return line;
    }
    std::random_device device;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        // Each draw fills four bytes, lowest first, so four draws cover all 16.
        auto r = device();
        for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(r >> (8 * j));
    }
    // Only the high bits are forced: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string out;
    char hex[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        out += hex;
    }
    return out;
}

}  // namespace vorlent
