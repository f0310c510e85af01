// Where kill claims live without a private runtime folder: a folder of Vorlent's own, made and
// checked in a shared parent (a test folder of its own here, in place of /tmp).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.h"
#include "Users.h"
#include "vorlent/KillClaim.h"

namespace vorlent {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Named as the claims name it: by the uid outside any user namespace the test runs in.
fs::path fallbackIn(const fs::path& parent) {
    std::ifstream file("/proc/self/uid_map");
    const std::string map((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::uint32_t uid = KillClaims::outerUid(map, ::geteuid()).value_or(::geteuid());
    return parent / ("vorlent-" + std::to_string(uid));
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Without a private runtime folder the claims move to parent/vorlent-UID, made private.
TEST(KillClaimsFallback, RuntimeFoldersThatAreNotPrivateFallBack) {
    TempDir tmp;
    const fs::path shared = tmp.path() / "shared";  // what /tmp is: open to all, sticky
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path runtime = tmp.path() / "runtime";
    fs::create_directories(runtime);
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::optional<fs::path> runtimeDir;
        bool private_;  // the runtime folder is used
    };
    const std::vector<Case> cases = {
        {"no XDG_RUNTIME_DIR", std::nullopt, false},
        {"a missing runtime folder", tmp.path() / "no-such-folder", false},
        {"a shared 1777 runtime folder", shared, false},
        {"a private runtime folder", runtime, true},
    };
    for (const auto& c : cases) {
        TempDir parent;
        ASSERT_EQ(::chmod(parent.path().c_str(), 01777), 0);
        auto claims = KillClaims::openIn(c.runtimeDir, parent.path());
        ASSERT_TRUE(claims.enabled()) << c.name << ": " << claims.failure();
        EXPECT_TRUE(claims.failure().empty()) << c.name;
        const fs::path expected = c.private_ ? runtime / "vorlent" : fallbackIn(parent.path());
        EXPECT_EQ(claims.folder(), expected) << c.name;
        EXPECT_EQ(modeOf(expected) & 07777, 0700u) << c.name;
        EXPECT_EQ(fs::exists(fallbackIn(parent.path())), !c.private_) << c.name;
        // Claims work there: one holder per instance.
        KillClaim held;
        KillClaim other;
        EXPECT_EQ(claims.tryClaim(42, ProcStartTime{701}, held), KillClaims::Result::held);
        EXPECT_EQ(claims.tryClaim(42, ProcStartTime{701}, other), KillClaims::Result::lost);
        // A second Vorlent finds the same folder.
        EXPECT_EQ(KillClaims::openIn(c.runtimeDir, parent.path()).folder(), expected) << c.name;
    }
}

// What stands at parent/vorlent-UID is never followed or taken over: claims are then off,
// and the failure says which folders were tried and why.
TEST(KillClaimsFallback, AFallbackThatIsNotOursAloneTurnsClaimsOff) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& parent, const fs::path& target)> make;
        const char* why;  // part of the failure
        mode_t parentMode = 01777;
    };
    const std::vector<Case> cases = {
        {"a planted link",
         [](const fs::path& parent, const fs::path& target) {
             fs::create_directory_symlink(target, fallbackIn(parent));
         },
         "is a link, which is not followed"},
        {"a planted link to nothing",
         [](const fs::path& parent, const fs::path&) {
             fs::create_directory_symlink(parent / "nothing", fallbackIn(parent));
         },
         "is a link, which is not followed"},
        {"a file",
         [](const fs::path& parent, const fs::path&) {
             ASSERT_EQ(::close(::creat(fallbackIn(parent).c_str(), 0600)), 0);
         },
         "is not a folder"},
        {"a folder open to others",
         [](const fs::path& parent, const fs::path&) {
             fs::create_directory(fallbackIn(parent));
             ASSERT_EQ(::chmod(fallbackIn(parent).c_str(), 0777), 0);
         },
         "is open to other users (mode 0777)"},
        {"someone else's folder",
         [](const fs::path& parent, const fs::path&) {
             fs::create_directory(fallbackIn(parent));
             ASSERT_EQ(::chmod(fallbackIn(parent).c_str(), 0700), 0);
             ASSERT_EQ(::chown(fallbackIn(parent).c_str(), 65534, 65534), 0);
         },
         "belongs to user 65534"},
        {"a parent anyone may rename in", [](const fs::path&, const fs::path&) {}, "no sticky bit",
         0777},
    };
    for (const auto& c : cases) {
        if (std::string(c.name) == "someone else's folder" && !vorlent::testing::canActAsNobody())
            continue;
        TempDir parent;
        TempDir target;  // where a link points: a private folder of this user's
        ASSERT_EQ(::chmod(parent.path().c_str(), c.parentMode), 0);
        c.make(parent.path(), target.path());
        auto claims = KillClaims::openIn(std::nullopt, parent.path());
        EXPECT_FALSE(claims.enabled()) << c.name;
        EXPECT_NE(claims.failure().find(c.why), std::string::npos)
            << c.name << ": " << claims.failure();
        EXPECT_NE(claims.failure().find("no runtime folder"), std::string::npos) << c.name;
        KillClaim claim;
        EXPECT_EQ(claims.tryClaim(1, ProcStartTime{101}, claim), KillClaims::Result::unclaimed);
        EXPECT_TRUE(fs::is_empty(target.path())) << c.name << ": the link was followed";
    }
}

}  // namespace
}  // namespace vorlent
