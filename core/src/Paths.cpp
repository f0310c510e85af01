/*
 * Works out where the user's settings and data live, and reads or replaces files whole. A location
 * comes from an XDG variable or else from the home directory, which falls back from HOME to the
 * password database and then to "/". Asking for a location creates nothing on disk; folders are
 * made at the first write. A write fills a temporary file beside the target, flushes it and
 * renames it over the target, so a reader finds either the old content or the new.
 */
#include "vorlent/Paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// write() may take fewer bytes than offered, so the loop drops what was taken and goes on. On
// false, errno still tells the cause, and the caller reads it.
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
    // sysconf() gives -1 when the system states no limit; 16384 is then the starting size.
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
        // ERANGE means the buffer was too small. It doubles until it has reached 1 MiB: from 16384
        // that is six doublings, after which the fallback "/" is returned.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A return code of 0 with a null result means that the user has no entry. pw_dir points
        // into the buffer, so it is copied into the returned string before the buffer goes away.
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

bool writeFileAtomically(const std::filesystem::path& linkOrFile, std::string_view bytes,
                         std::string* whyNot) {
    auto fail = [whyNot](std::string reason) {
        if (whyNot) *whyNot = std::move(reason);
        return false;
    };
    auto failErrno = [&fail](const char* what, int error) {
        return fail(std::string(what) + ": " + std::strerror(error));
    };
    // Dotfile managers keep config files as links into their own folder: write where the link
    // points, so the rename replaces the file there and the link stays.
    std::filesystem::path file = linkOrFile;
    std::error_code linkError;
    if (std::filesystem::is_symlink(linkOrFile, linkError)) {
        // canonical() follows a whole chain of links but needs the final file to exist, so a
        // dangling link is refused and left as it is.
        file = std::filesystem::canonical(linkOrFile, linkError);
        if (linkError) return fail("a link to a file that does not exist");
    }
    std::filesystem::path folder = file.parent_path();
    // A bare file name has no parent path; the current directory stands in for it.
    if (folder.empty()) folder = ".";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec && !std::filesystem::is_directory(folder))
        return fail("cannot create the folder: " + ec.message());

    // The temporary file sits in the target's own folder because rename() cannot cross file
    // systems. mkstemp() overwrites the X's in place, so pattern afterwards holds the real name
    // that rename() and unlink() need.
    std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkstemp(pattern.data()));
    if (!fd) return failErrno("cannot create a file in the folder", errno);
    // mkstemp creates 0600, which suits private user data; a replaced file keeps its mode.
    struct stat existing {};
    if (::stat(file.c_str(), &existing) == 0) ::fchmod(fd.get(), existing.st_mode & 07777);

    int error = 0;
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on incomplete content.
    bool ok = writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    // Saved at once, since close() and unlink() below may change errno.
    if (!ok) error = errno;
    // close() comes first in the condition so that it also runs after a failed write. Its own
    // error counts only when nothing failed before.
    if (!fd.close() && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(pattern.c_str(), file.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(pattern.c_str());
        return failErrno("cannot write", error);
    }
    // The rename is only durable once the folder's entry is on disk.
    if (UniqueFd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dirFd)
        ::fsync(dirFd.get());
    return true;
}

std::optional<std::string> readFile(const std::filesystem::path& file) {
    auto read = SafeFile::read(file);
    if (read.status != SafeFile::ReadResult::Status::ok) return std::nullopt;
    return std::move(read.bytes);
}

}  // namespace vorlent::Paths
