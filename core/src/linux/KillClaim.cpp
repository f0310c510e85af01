// Claim files: one per process instance, locked with flock. The file is removed by its holder
// before it unlocks, so a waiter that opened the old file could lock an orphaned inode; every
// lock is therefore checked against what the name points to now, and taken again if they
// differ.
#include "vorlent/KillClaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vorlent {
namespace {

// A folder of ours that no one else may enter or write.
bool isPrivateFolder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

std::optional<std::filesystem::path> userRuntimeDir() {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && *value) {
        std::filesystem::path dir(value);
        if (dir.is_absolute()) return dir;
        return std::nullopt;  // a relative value is not usable, and nothing else is guessed
    }
    return std::filesystem::path("/run/user") / std::to_string(::geteuid());
}

bool isDescriptorShortage(int error) {
    return error == EMFILE || error == ENFILE;
}

}  // namespace

KillClaims KillClaims::open() {
    return openIn(userRuntimeDir());
}

KillClaims KillClaims::openIn(const std::optional<std::filesystem::path>& runtimeDir) {
    KillClaims claims;
    if (!runtimeDir || !runtimeDir->is_absolute()) return claims;
    UniqueFd base(::open(runtimeDir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!base || !isPrivateFolder(base.get())) return claims;
    if (::mkdirat(base.get(), "vorlent", 0700) != 0 && errno != EEXIST) return claims;
    UniqueFd dir(::openat(base.get(), "vorlent", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || !isPrivateFolder(dir.get())) return claims;
    claims.dir_ = std::move(dir);
    return claims;
}

KillClaims::Result KillClaims::tryClaim(Pid pid, const ProcStartTime& start,
                                        KillClaim& claim) const {
    claim.release();
    if (!dir_) return Result::unclaimed;
    const std::string name = "kill-" + std::to_string(pid) + "-" + std::to_string(start.sec) + "." +
                             std::to_string(start.usec) + ".lock";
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
