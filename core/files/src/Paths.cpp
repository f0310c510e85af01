#include "vorlent/Paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include "vorlent/SafeFile.h"
#include "vorlent/UniqueFd.h"

namespace vorlent::Paths {

namespace {

// An XDG variable counts only when it is set, non-empty and absolute; anything else
// means the default, so a stray relative value never scatters files under the cwd.
std::optional<std::filesystem::path> xdgVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == 0 && result != nullptr && result->pw_dir != nullptr && *result->pw_dir != '\0')
            return result->pw_dir;
        return "/";
    }
}

std::filesystem::path configHome() {
    if (auto path = xdgVariable("XDG_CONFIG_HOME")) return *path;
    return std::filesystem::path(homeDirectory()) / ".config";
}

std::filesystem::path dataHome() {
    if (auto path = xdgVariable("XDG_DATA_HOME")) return *path;
    return std::filesystem::path(homeDirectory()) / ".local" / "share";
}

std::filesystem::path appDataDirectory() {
    return dataHome() / "Vorlent";
}

std::filesystem::path preferencesFile() {
    return configHome() / "Vorlent" / "preferences.json";
}

Outcome writeFileAtomicallyAt(int folderFd, const std::string& name, std::string_view bytes,
                              const std::filesystem::path& shownAs) {
    auto fail = [&](std::string reason) {
        return Outcome{{}, "cannot write " + shownAs.string() + ": " + std::move(reason)};
    };
    if (name.empty() || name.find('/') != std::string::npos) return fail("not a file name");
    // The temporary name is made with O_EXCL | O_NOFOLLOW: nothing already there, a link
    // included, is ever opened.
    std::random_device random;
    std::string temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
        temp = "." + name + suffix;
        fd.reset(::openat(folderFd, temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
        if (!fd && errno != EEXIST)
            return fail(std::string("cannot create a file in the folder: ") + std::strerror(errno));
    }
    if (!fd) return fail("cannot create a file in the folder");
    // A new file is 0600, which suits private user data; a replaced file keeps its mode.
    struct stat existing {};
    if (::fstatat(folderFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(existing.st_mode))
        ::fchmod(fd.get(), existing.st_mode & 0777);

    int error = 0;
    bool ok = writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    if (!ok) error = errno;
    if (!fd.close() && ok) {
        ok = false;
        error = errno;
    }
    // renameat replaces the name itself: a link there would be replaced, never followed.
    if (ok && ::renameat(folderFd, temp.c_str(), folderFd, name.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlinkat(folderFd, temp.c_str(), 0);
        return fail(std::strerror(error));
    }
    // The rename is only durable once the folder's entry is on disk.
    ::fsync(folderFd);
    return {};
}

Outcome writeFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                            Links links) {
    auto fail = [&](std::string reason) {
        return Outcome{{}, "cannot write " + file.string() + ": " + std::move(reason)};
    };
    const std::string name = file.filename().string();
    if (name.empty() || name == "." || name == "..") return fail("not a file name");
    auto folder = SafeFile::openPrivateFolder(file.parent_path(), true);
    if (!folder) return fail(folder.failure);
    struct stat named {};
    if (::fstatat(folder.fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(named.st_mode))
        return writeFileAtomicallyAt(folder.fd.get(), name, bytes, file);
    if (links == Links::refuse) return fail("it is a link, which is not followed");

    // The link sits in a folder only this user can change, so the user made it (a dotfile
    // manager keeps its files elsewhere and links them here). Its target gets the same checks:
    // a file of this user's, in a folder of this user's alone.
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(file, ec);
    if (ec) return fail("a link to a file that does not exist");
    auto targetFolder = SafeFile::openPrivateFolder(target.parent_path(), false);
    if (!targetFolder)
        return fail("it links to " + target.string() + ", and " + targetFolder.failure);
    const std::string targetName = target.filename().string();
    struct stat pointed {};
    if (::fstatat(targetFolder.fd.get(), targetName.c_str(), &pointed, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(pointed.st_mode) || pointed.st_uid != ::geteuid())
        return fail("it links to " + target.string() + ", which is not a file of this user's");
    return writeFileAtomicallyAt(targetFolder.fd.get(), targetName, bytes, target);
}

std::optional<std::string> readFile(const std::filesystem::path& file) {
    auto read = SafeFile::read(file);
    if (read.status != SafeFile::FileStatus::ok) return std::nullopt;
    return std::move(read.value);
}

}  // namespace vorlent::Paths
