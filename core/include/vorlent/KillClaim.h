#pragma once
// Claims on process instances, shared by every Vorlent of one user (the tray, any number of
// `vorlent` commands): before a process instance (PID and start time) is signalled, the one
// that ends it takes a non-blocking lock on a file named after the instance. Only the holder
// signals and logs the process; the others wait for it to go and log nothing, so one process
// is never counted twice.
//
// The files live in $XDG_RUNTIME_DIR/vorlent (else /run/user/UID/vorlent), a folder that must
// belong to the user and be closed to everyone else. Without such a folder nothing is claimed
// and kills go ahead unclaimed: the claim only keeps the log free of doubles, it protects no
// process, so it never stands in the way of ending one.

#include <filesystem>
#include <optional>
#include <string>

#include "vorlent/ProcessItem.h"
#include "vorlent/UniqueFd.h"

namespace vorlent {

class KillClaim;

class KillClaims {
  public:
    // The user's claim folder (created when missing), or no folder when none is safe.
    static KillClaims open();
    // The same with an explicit runtime folder (absent: no folder); for tests.
    static KillClaims openIn(const std::optional<std::filesystem::path>& runtimeDir);

    // False when claims are off (no safe folder): tryClaim then always answers unclaimed.
    bool enabled() const { return static_cast<bool>(dir_); }

    enum class Result {
        held,           // this caller holds the instance until the claim goes
        lost,           // another Vorlent holds it right now
        unclaimed,      // claims are off, or this one could not be recorded
        noDescriptors,  // out of file descriptors: try again once some are free
    };
    Result tryClaim(Pid pid, const ProcStartTime& start, KillClaim& claim) const;

  private:
    UniqueFd dir_;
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
