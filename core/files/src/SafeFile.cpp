/*
 * Reads files, opens folders and parses JSON with checks on file type, size, ownership and
 * nesting, and hands refusals back as values with a readable reason instead of throwing them. A
 * read goes from stat to open to a second check on the descriptor, then through a size-capped
 * loop. openPrivateFolder returns a descriptor that callers pass to the calls taking a folder, so
 * they keep working in the very folder that was examined. setAside moves a file out of the way
 * under a timestamped name.
 */
#include "vorlent/SafeFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "vorlent/CleanEvent.h"
#include "vorlent/UniqueFd.h"

namespace vorlent::SafeFile {
namespace {

namespace fs = std::filesystem;

std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory, not a file";
    if (S_ISFIFO(mode)) return "a FIFO, not a file";
    if (S_ISSOCK(mode)) return "a socket, not a file";
    if (S_ISCHR(mode)) return "a character device, not a file";
    if (S_ISBLK(mode)) return "a block device, not a file";
    return "not a regular file";
}

std::string errnoReason(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return "permission denied";
        case ELOOP:
            return "too many levels of links";
        case ENOTDIR:
            return "a folder on its path is not a folder";
        default:
            return std::strerror(error);
    }
}

// The error text is never left empty, so callers can show it as it is.
FileRead unreadable(std::string reason) {
    FileRead r;
    r.status = FileStatus::unreadable;
    r.error = reason.empty() ? "cannot be read" : std::move(reason);
    return r;
}

FileRead missing() {
    FileRead r;
    r.status = FileStatus::missing;
    return r;
}

// Whole mebibytes, rounded down: a cap of 1.5 MiB reads as 1 MB.
std::string tooBig(std::size_t maxBytes) {
    return "larger than " + std::to_string(maxBytes / (1024 * 1024)) + " MB";
}

}  // namespace

FileRead read(const fs::path& file, std::size_t maxBytes) {
    return readAt(AT_FDCWD, file, maxBytes);
}

FileRead readAt(int folderFd, const fs::path& file, std::size_t maxBytes) {
    // stat first: opening a device or a FIFO can itself have effects; only a regular file is
    // ever opened (and fstat checks again what was opened, in case it was swapped meanwhile).
    struct stat st {};
    // Links are followed here, so a link to a regular file reads as its target.
    if (::fstatat(folderFd, file.c_str(), &st, 0) != 0) {
        int error = errno;
        struct stat link {};
        // ENOENT has two causes. If the name itself is absent the file is missing, which callers
        // treat as a fresh start; if the name exists, it is a dangling link and must count as
        // unreadable.
        if (error == ENOENT && ::fstatat(folderFd, file.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0)
            return missing();
        if (error == ENOENT) return unreadable("a link to a file that does not exist");
        return unreadable(errnoReason(error));
    }
    if (!S_ISREG(st.st_mode)) return unreadable(kindOf(st.st_mode));
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return unreadable(tooBig(maxBytes));

    // O_NONBLOCK keeps the open from hanging if a FIFO took the file's place after the stat.
    UniqueFd fd(::openat(folderFd, file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        int error = errno;
        // The file was removed between the stat and the open.
        if (error == ENOENT) return missing();
        return unreadable(errnoReason(error));
    }
    if (::fstat(fd.get(), &st) != 0) return unreadable(errnoReason(errno));
    if (!S_ISREG(st.st_mode)) return unreadable(kindOf(st.st_mode));

    std::string bytes;
    try {
        // The spare byte lets an unchanged file finish without growing the buffer: 10 bytes get a
        // buffer of 11, the first read may fill 10, and the next has room to return 0 for end of
        // file.
        bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), maxBytes) + 1);
    } catch (...) {
        return unreadable("out of memory");
    }
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            // A file that grows while we read: read on to the cap, then give up.
            if (bytes.size() > maxBytes) return unreadable(tooBig(maxBytes));
            // Doubles, but stops one byte past the cap, enough to notice an oversized file. With a
            // cap of 100, a buffer of 61 becomes 101, not 122.
            bytes.resize(std::min(bytes.size() * 2, maxBytes + 1));
        }
        ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unreadable(errnoReason(errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used > maxBytes) return unreadable(tooBig(maxBytes));
    }
    bytes.resize(used);
    FileRead r;
    r.status = FileStatus::ok;
    r.value = std::move(bytes);
    return r;
}

// Read access for others is accepted, write access is not: 0755 passes and 0775 fails. A folder
// owned by anyone but the effective user fails too, root included.
std::optional<std::string> folderProblem(const fs::path& folder, unsigned owner, unsigned mode) {
    if (owner != ::geteuid())
        return folder.string() + " belongs to user " + std::to_string(owner) + ", not to this user";
    if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
        char octal[8];
        // The mask drops the file type bits, so 040775 is shown as 0775.
        std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
        return folder.string() + " can be written by other users (mode " + octal + ")";
    }
    return std::nullopt;
}

Folder openPrivateFolder(const fs::path& folder, bool createMissing) {
    Folder result;
    auto fail = [&result](std::string why) {
        result.fd.reset();
        result.failure = std::move(why);
        return std::move(result);
    };
    // A bare file name has an empty parent path, which stands for the current directory.
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    UniqueFd fd(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd && errno == ENOENT && createMissing) {
        std::error_code ec;
        // Errors here are not reported on their own: if a parent is still absent, the mkdir below
        // fails and gives the reason. Parents get default permissions; just the last folder is
        // created as 0700.
        if (where.has_parent_path()) fs::create_directories(where.parent_path(), ec);
        // Made private from the start: there is no moment at which another user could enter.
        if (::mkdir(where.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("cannot create " + where.string() + ": " + errnoReason(errno));
        // EEXIST also leads here, when another process made the folder first; that folder must
        // still pass the checks below.
        fd.reset(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!fd) return fail("cannot open the folder " + where.string() + ": " + errnoReason(errno));
    struct stat st {};
    // Examines the opened descriptor, not the path, so the result holds for the folder returned
    // even if the path is renamed.
    if (::fstat(fd.get(), &st) != 0)
        return fail("cannot examine the folder " + where.string() + ": " + errnoReason(errno));
    if (auto problem = folderProblem(where, st.st_uid, st.st_mode)) return fail(*problem);
    result.fd = std::move(fd);
    return result;
}

// Counts open brackets without parsing, so excessive nesting is refused before the JSON library
// builds anything. Brackets inside strings don't count, and whether brackets match is left to the
// parser. With maxDepth 2, the third bracket of [[[ is refused.
std::optional<std::string> depthProblem(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                return "nested deeper than " + std::to_string(maxDepth) + " levels";
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Stray closers can't push the depth below zero, which would give later nesting extra
            // room.
            --depth;
        }
    }
    return std::nullopt;
}

// Check error before using value: a refusal leaves value as it was default-constructed.
ReadResult<nlohmann::json> parseJSON(std::string_view text, int maxDepth) {
    ReadResult<nlohmann::json> result;
    if (auto problem = depthProblem(text, maxDepth)) {
        result.error = *problem;
        return result;
    }
    try {
        result.value = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 1, column 9: ..." without the tag.
        std::string what = e.what();
        if (auto close = what.find("] ");
            what.rfind("[json.exception", 0) == 0 && close != what.npos)
            what.erase(0, close + 2);
        result.error = "not valid JSON: " + what;
    } catch (...) {
        result.error = "not valid JSON";
    }
    return result;
}

// Drops dashes and colons for use in file names: 10:20:30 becomes 102030.
std::string compactTimestamp(std::chrono::system_clock::time_point now) {
    std::string iso = CleanEventCoding::formatTimestamp(now);
    std::string out;
    for (char c : iso)
        if (c != '-' && c != ':') out += c;
    return out;
}

// Tries the plain timestamped name, then -1 up to -99, and returns the name used so the caller can
// report it.
std::optional<fs::path> setAside(const fs::path& file, std::chrono::system_clock::time_point now) {
    fs::path base = file;
    base += ".unreadable-" + compactTimestamp(now);
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path aside = base;
        if (attempt > 0) aside += "-" + std::to_string(attempt);
        // RENAME_NOREPLACE checks and renames in one step, so an earlier copy is never
        // overwritten. A link is moved itself, not its target.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        // Just a taken name is worth another try; other errors would recur under the next suffix.
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace vorlent::SafeFile
