#pragma once
// Where Vorlent keeps its files (XDG base directories).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorlent::Paths {

// $HOME, else the password database; never empty for a real user.
std::string homeDirectory();
// $XDG_CONFIG_HOME when set, absolute and non-empty, else ~/.config.
std::filesystem::path configHome();
// $XDG_DATA_HOME when set, absolute and non-empty, else ~/.local/share.
std::filesystem::path dataHome();
// dataHome()/Vorlent: clean-log.json, ports.json.
std::filesystem::path appDataDirectory();
// configHome()/Vorlent/preferences.json
std::filesystem::path preferencesFile();

// Writes bytes atomically: temp file in the same folder, fsync, rename, fsync the folder.
// Creates missing parent folders. A link is followed: the file it points to is replaced.
// Returns false on failure (nothing is half-written).
// whyNot, when given, receives the reason on failure ("cannot write: No space left on device").
bool writeFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                         std::string* whyNot = nullptr);
// Whole file, or absent when it cannot be read (SafeFile::read: regular files of at most a few
// MB only, never blocking).
std::optional<std::string> readFile(const std::filesystem::path& file);

}  // namespace vorlent::Paths
