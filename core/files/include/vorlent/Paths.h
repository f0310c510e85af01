#pragma once
// Where Vorlent keeps its files (XDG base directories).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorlent/ReadResult.h"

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

// What a write does when the file's name is a link.
enum class Links {
    followOwn,  // write where the link points, when that is a file of this user's in a
                // private folder (dotfile managers link config files); refuse otherwise
    refuse,     // refuse the write: a file no one links (the clean log)
};

// Writes bytes atomically: temp file in the same folder, fsync, rename, fsync the folder.
// Creates missing parent folders (the file's own folder with mode 0700). Refuses, naming the
// path and the reason ("cannot write /x/p.json: ..."), to write into a folder that belongs to
// another user or that group or others may write to: anyone who can write there could plant a
// link that a write would follow. Nothing already at the temporary name is opened, and the
// rename replaces the name itself, never what a link there points to.
// A failure leaves nothing half-written.
Outcome writeFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                            Links links = Links::followOwn);
// The same for a name inside a folder the caller has opened and checked
// (SafeFile::openPrivateFolder); shownAs is the path a failure names.
Outcome writeFileAtomicallyAt(int folderFd, const std::string& name, std::string_view bytes,
                              const std::filesystem::path& shownAs);
// Whole file, or absent when it cannot be read (SafeFile::read: regular files of at most a few
// MB only, never blocking).
std::optional<std::string> readFile(const std::filesystem::path& file);

}  // namespace vorlent::Paths
