// Claim files: one per process instance, locked with flock. The file is removed by its holder
// before it unlocks, so a waiter that opened the old file could lock an orphaned inode; every
// lock is therefore checked against what the name points to now, and taken again if they
// differ.
#include "vorlent/KillClaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "vorlent/Parsing.h"
#include "vorlent/ProcFiles.h"

namespace vorlent {
namespace {

// "kill-PID-SEC.USEC.lock", the start time in seconds and microseconds since boot: the name
// every running copy of Vorlent, this one or one started before an update, looks for.
std::string claimName(Pid pid, const ProcStartTime& start) {
    long hz = ProcFiles::ticksPerSecond();
    if (hz <= 0) hz = 100;
    const auto perSecond = static_cast<std::uint64_t>(hz);
    return "kill-" + std::to_string(pid) + "-" + std::to_string(start.ticks / perSecond) + "." +
           std::to_string((start.ticks % perSecond) * 1000000 / perSecond) + ".lock";
}

// Why the opened folder is not ours alone (no one else may enter or write), or absent.
std::optional<std::string> privateProblem(int fd, const std::filesystem::path& shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return shown.string() + " cannot be examined";
    if (!S_ISDIR(st.st_mode)) return shown.string() + " is not a folder";
    if (st.st_uid != ::geteuid())
        return shown.string() + " belongs to user " + std::to_string(st.st_uid) +
               ", not to this user";
    if ((st.st_mode & 077) != 0) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return shown.string() + " is open to other users (mode " + octal + ")";
    }
    return std::nullopt;
}

std::string openError(const std::filesystem::path& shown, int error) {
    if (error == ELOOP) return shown.string() + " is a link, which is not followed";
    if (error == ENOTDIR) return shown.string() + " is not a folder";
    return shown.string() + ": " + std::strerror(error);
}

std::optional<std::filesystem::path> userRuntimeDir() {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && *value) {
        std::filesystem::path dir(value);
        if (dir.is_absolute()) return dir;
        return std::nullopt;  // a relative value is not usable; the fallback is tried
    }
    return std::filesystem::path("/run/user") / std::to_string(::geteuid());
}

bool isDescriptorShortage(int error) {
    return error == EMFILE || error == ENFILE;
}

// The folder `name` in `base`, never through a link, when it is private; else the reason.
UniqueFd openPrivateChild(int base, const char* name, const std::filesystem::path& shown,
                          std::string& why) {
    UniqueFd dir(::openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        why = openError(shown, errno);
        return {};
    }
    if (auto problem = privateProblem(dir.get(), shown)) {
        why = *problem;
        return {};
    }
    return dir;
}

// runtimeDir/vorlent, when runtimeDir is private; else the reason.
UniqueFd openInRuntime(const std::filesystem::path& runtimeDir, std::string& why) {
    UniqueFd base(::open(runtimeDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!base) {
        why = openError(runtimeDir, errno);
        return {};
    }
    if (auto problem = privateProblem(base.get(), runtimeDir)) {
        why = *problem;
        return {};
    }
    const auto shown = runtimeDir / "vorlent";
    if (::mkdirat(base.get(), "vorlent", 0700) != 0 && errno != EEXIST) {
        why = openError(shown, errno);
        return {};
    }
    return openPrivateChild(base.get(), "vorlent", shown, why);
}

// The uid the fallback folder is named by: this user's outside the user namespace, or the
// uid itself when the map cannot be read or does not cover it.
std::uint32_t fallbackUid() {
    const std::uint32_t uid = ::geteuid();
    const auto map = ProcFiles::readSmallFile("/proc/self/uid_map");
    if (map.failed()) return uid;
    return KillClaims::outerUid(map.value, uid).value_or(uid);
}

// parent/vorlent-UID, made 0700 when missing. The parent is shared (/tmp): the name is looked
// at without following a link (a planted link or someone else's folder is refused, never
// used), and the parent must keep others from renaming our folder away (sticky, or not
// writable by others).
UniqueFd openFallback(const std::filesystem::path& parent, std::filesystem::path& shown,
                      std::string& why) {
    const std::string name = "vorlent-" + std::to_string(fallbackUid());
    shown = parent / name;
    UniqueFd base(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base) {
        why = openError(parent, errno);
        return {};
    }
    struct stat parentStat {};
    if (::fstat(base.get(), &parentStat) != 0 ||
        ((parentStat.st_mode & S_IWOTH) != 0 && (parentStat.st_mode & S_ISVTX) == 0)) {
        why = parent.string() + " lets anyone rename what is in it (no sticky bit)";
        return {};
    }
    if (::mkdirat(base.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        why = openError(shown, errno);
        return {};
    }
    struct stat named {};
    if (::fstatat(base.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        why = openError(shown, errno);
        return {};
    }
    if (S_ISLNK(named.st_mode)) {
        why = shown.string() + " is a link, which is not followed";
        return {};
    }
    return openPrivateChild(base.get(), name.c_str(), shown, why);
}

}  // namespace

std::optional<std::uint32_t> KillClaims::outerUid(std::string_view uidMap, std::uint32_t uid) {
    std::optional<std::uint32_t> found;
    Parsing::forEachLine(uidMap, [&](std::string_view line) {
        std::uint64_t numbers[3];
        std::size_t count = 0;
        for (std::size_t pos = 0; count < 3;) {
            pos = line.find_first_not_of(' ', pos);
            if (pos == std::string_view::npos) break;
            const std::size_t end = std::min(line.find(' ', pos), line.size());
            const auto number =
                Parsing::unsignedDecimal<std::uint64_t>(line.substr(pos, end - pos));
            if (!number) return;
            numbers[count++] = *number;
            pos = end;
        }
        if (count < 3 || found) return;
        const auto [inside, outside, length] = numbers;
        if (uid < inside || uid - inside >= length) return;
        const std::uint64_t outer = outside + (uid - inside);
        if (outer <= UINT32_MAX) found = static_cast<std::uint32_t>(outer);
    });
    return found;
}

KillClaims KillClaims::open() {
    return openIn(userRuntimeDir());
}

KillClaims KillClaims::openIn(const std::optional<std::filesystem::path>& runtimeDir,
                              const std::filesystem::path& fallbackParent) {
    KillClaims claims;
    std::string runtimeWhy = "no runtime folder (XDG_RUNTIME_DIR is not set to an absolute path)";
    if (runtimeDir && runtimeDir->is_absolute()) {
        if (auto dir = openInRuntime(*runtimeDir, runtimeWhy)) {
            claims.dir_ = std::move(dir);
            claims.folder_ = *runtimeDir / "vorlent";
            return claims;
        }
    }
    std::filesystem::path fallback;
    std::string fallbackWhy;
    if (auto dir = openFallback(fallbackParent, fallback, fallbackWhy)) {
        claims.dir_ = std::move(dir);
        claims.folder_ = std::move(fallback);
        return claims;
    }
    claims.failure_ = "no private folder for kill claims: " + runtimeWhy + "; " + fallbackWhy;
    return claims;
}

KillClaims::Result KillClaims::tryClaim(Pid pid, const ProcStartTime& start,
                                        KillClaim& claim) const {
    claim.release();
    if (!dir_) return Result::unclaimed;
    const std::string name = claimName(pid, start);
    // A holder removes its file just before it unlocks; a few rounds outlast any such race.
    for (int attempt = 0; attempt < 4; ++attempt) {
        UniqueFd fd(::openat(dir_.get(), name.c_str(),
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
        if (!fd) return isDescriptorShortage(errno) ? Result::noDescriptors : Result::unclaimed;
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return Result::unclaimed;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK || errno == EINTR) return Result::lost;
            return Result::unclaimed;
        }
        struct stat named {};
        if (::fstatat(dir_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
            claim.dir_ = dir_.get();
            claim.name_ = name;
            claim.fd_ = std::move(fd);
            return Result::held;
        }
        // Locked a file its holder had already removed: take the current one.
    }
    // Someone keeps taking and releasing this very instance; leave it to them.
    return Result::lost;
}

void KillClaim::release() {
    if (!fd_) return;
    ::unlinkat(dir_, name_.c_str(), 0);
    fd_.reset();
    name_.clear();
    dir_ = -1;
}

}  // namespace vorlent
