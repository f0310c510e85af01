#pragma once
// Claims on process instances, shared by every Vorlent of one user (the tray, any number of
// `vorlent` commands): before a process instance (PID and start time) is signalled, the one
// that ends it takes a non-blocking lock on a file named after the instance. Only the holder
// signals and logs the process; the others wait for it to go and log nothing, so one process
// is never counted twice.
//
// The files live in $XDG_RUNTIME_DIR/vorlent (else /run/user/UID/vorlent), a folder that must
// belong to the user and be closed to everyone else. Without a login session (root, a
// container, ssh without a systemd login) that folder is missing, and a shared 1777 folder
// is no better: the claims then live in /tmp/vorlent-UID, a folder Vorlent makes with mode
// 0700 and checks itself, never through a link, as tmux does for its sockets. UID is the
// user's uid outside any user namespace this runs in (as /proc/self/uid_map maps it), so that
// root inside a namespace never meets the real root's folder. Only when
// neither can be had are claims off; open() says why, and a kill must then refuse to end
// anything: without claims, concurrent Vorlents would each end and log the same processes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorlent/ProcessItem.h"
#include "vorlent/UniqueFd.h"

namespace vorlent {

class KillClaim;

class KillClaims {
  public:
    // The user's claim folder (created when missing): the runtime folder's, else the fallback
    // in /tmp; no folder, with failure() saying why, when neither is private.
    static KillClaims open();
    // The same with an explicit runtime folder (absent: none) and the folder that holds the
    // fallback vorlent-UID (for tests, a folder of their own instead of /tmp).
    static KillClaims openIn(const std::optional<std::filesystem::path>& runtimeDir,
                             const std::filesystem::path& fallbackParent = "/tmp");

    // The uid that `uid` of this user namespace is in the parent namespace, by the lines of
    // a uid_map ("inside outside count"); absent when the map does not cover it.
    static std::optional<std::uint32_t> outerUid(std::string_view uidMap, std::uint32_t uid);

    // False when claims are off (no private folder): tryClaim then always answers unclaimed.
    bool enabled() const { return static_cast<bool>(dir_); }
    // Why no private folder could be had, naming the folders tried; empty when enabled.
    const std::string& failure() const { return failure_; }
    // The claim folder in use (for messages and tests); empty when disabled.
    const std::filesystem::path& folder() const { return folder_; }

    enum class Result {
        held,           // this caller holds the instance until the claim goes
        lost,           // another Vorlent holds it right now
        unclaimed,      // claims are off, or this one could not be recorded
        noDescriptors,  // out of file descriptors: try again once some are free
    };
    Result tryClaim(Pid pid, const ProcStartTime& start, KillClaim& claim) const;

  private:
    UniqueFd dir_;
    std::filesystem::path folder_;
    std::string failure_;
};

// A held claim: released (its file removed, then unlocked) when it goes.
class KillClaim {
  public:
    KillClaim() = default;
    KillClaim(KillClaim&&) noexcept = default;
    KillClaim& operator=(KillClaim&& other) noexcept {
        if (this != &other) {
            release();
            dir_ = other.dir_;
            name_ = std::move(other.name_);
            fd_ = std::move(other.fd_);
        }
        return *this;
    }
    KillClaim(const KillClaim&) = delete;
    KillClaim& operator=(const KillClaim&) = delete;
    ~KillClaim() { release(); }

    bool held() const { return static_cast<bool>(fd_); }
    void release();

  private:
    friend class KillClaims;
    int dir_ = -1;  // borrowed from the KillClaims that made it, which outlives it
    std::string name_;
    UniqueFd fd_;
};

}  // namespace vorlent
