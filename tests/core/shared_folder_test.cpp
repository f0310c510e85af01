// Vorlent's own files in folders that others could change: nothing is written there, and no
// link there is followed onto a file of the user's.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "Users.h"
#include "vorlent/CleanLogFile.h"
#include "vorlent/Paths.h"
#include "vorlent/PreferencesFile.h"

namespace vorlent {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

CleanEvent logged(int i) {
    return CleanEvent{"vite", "web", i, Timestamp{} + std::chrono::hours(24 * 365 * 55 + i)};
}

constexpr const char* victimBytes = "{}\n";  // decodes as preferences, and as nothing else

struct Case {
    const char* name;
    mode_t mode;
    bool otherOwner;
    const char* why;  // part of the failure
};

// The folder Vorlent keeps the file in, as another user (or a careless umask) left it, with
// the file itself a link to a file of the victim's.
void plant(const Case& c, const fs::path& folder, const fs::path& name, const fs::path& victim) {
    fs::create_directories(folder);
    fs::create_symlink(victim, folder / name);
    if (c.otherOwner) {
        ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
}

std::vector<Case> sharedFolders() {
    std::vector<Case> cases = {
        {"open to all, this user's", 0777, false, "can be written by other users (mode 0777)"},
        {"group may write", 0775, false, "can be written by other users (mode 0775)"},
        {"sticky and open to all", 01777, false, "can be written by other users (mode 1777)"},
    };
    if (vorlent::testing::canActAsNobody()) {
        cases.push_back({"open to all, another user's", 0777, true, "belongs to user 65534"});
        cases.push_back({"closed, another user's", 0755, true, "belongs to user 65534"});
    }
    return cases;
}

TEST(SharedFolders, TheCleanLogIsNeverWrittenThere) {
    for (const auto& c : sharedFolders()) {
        TempDir tmp;
        const fs::path victim = tmp.path() / "victim" / ".bashrc-demo";
        fs::create_directories(victim.parent_path());
        std::ofstream(victim) << victimBytes;
        const fs::path folder = tmp.path() / "data" / "Vorlent";
        plant(c, folder, "clean-log.json", victim);

        auto result = CleanLogFile::appendReporting({logged(1)}, folder / "clean-log.json", 1000);
        EXPECT_EQ(result.status, CleanLogFile::AppendResult::Status::failed) << c.name;
        EXPECT_NE(result.error.find(folder.string()), std::string::npos)
            << c.name << ": " << result.error;
        EXPECT_NE(result.error.find(c.why), std::string::npos) << c.name << ": " << result.error;
        EXPECT_EQ(readAll(victim), victimBytes) << c.name;
        EXPECT_TRUE(fs::is_symlink(folder / "clean-log.json")) << c.name;
        // Nothing was made there: no lock, no copy, no temporary file.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
            << c.name;
        CleanLogFile::save({logged(2)}, folder / "clean-log.json");
        EXPECT_EQ(readAll(victim), victimBytes) << c.name;
    }
}

TEST(SharedFolders, PreferencesAreNeverWrittenThere) {
    for (const auto& c : sharedFolders()) {
        TempDir tmp;
        const fs::path victim = tmp.path() / "victim" / "notes.json";
        fs::create_directories(victim.parent_path());
        std::ofstream(victim) << victimBytes;
        const fs::path folder = tmp.path() / "config" / "Vorlent";
        plant(c, folder, "preferences.json", victim);

        PreferencesFile prefs(folder / "preferences.json");
        EXPECT_FALSE(prefs.setBool("notificationsEnabled", true)) << c.name;
        EXPECT_FALSE(prefs.resetToDefaults()) << c.name;
        const std::string why = Paths::writeFileAtomically(folder / "preferences.json", "{}").error;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        EXPECT_EQ(readAll(victim), victimBytes) << c.name;
        EXPECT_TRUE(fs::is_symlink(folder / "preferences.json")) << c.name;
    }
}

// In a folder of the user's alone, a link is the user's own: the log still refuses it (no
// one links a log), a write of preferences follows it only to a file of the user's in a folder
// of the user's alone.
TEST(SharedFolders, LinksInAPrivateFolder) {
    TempDir tmp;
    const fs::path folder = tmp.path() / "Vorlent";
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    const fs::path mine = tmp.path() / "dotfiles" / "preferences.json";
    fs::create_directories(mine.parent_path());
    std::ofstream(mine) << "{}\n";
    const fs::path shared = tmp.path() / "shared" / "preferences.json";
    fs::create_directories(shared.parent_path());
    ASSERT_EQ(::chmod(shared.parent_path().c_str(), 0777), 0);
    std::ofstream(shared) << "{}\n";

    fs::create_symlink(mine, folder / "clean-log.json");
    auto log = CleanLogFile::appendReporting({logged(1)}, folder / "clean-log.json", 1000);
    EXPECT_EQ(log.status, CleanLogFile::AppendResult::Status::failed);
    EXPECT_NE(log.error.find("it is a link, which is not followed"), std::string::npos)
        << log.error;
    EXPECT_EQ(readAll(mine), "{}\n");

    fs::create_symlink(mine, folder / "preferences.json");
    EXPECT_TRUE(PreferencesFile(folder / "preferences.json").setBool("notificationsEnabled", true));
    EXPECT_EQ(PreferencesFile(mine).getBool("notificationsEnabled"), true);
    EXPECT_TRUE(fs::is_symlink(folder / "preferences.json"));

    fs::remove(folder / "preferences.json");
    fs::create_symlink(shared, folder / "preferences.json");
    const std::string why =
        Paths::writeFileAtomically(folder / "preferences.json", "{\"x\": 1}").error;
    EXPECT_NE(why.find("can be written by other users"), std::string::npos) << why;
    EXPECT_EQ(readAll(shared), "{}\n");
}

// A folder Vorlent makes for its files is private from the start.
TEST(SharedFolders, NewFoldersArePrivate) {
    TempDir tmp;
    const fs::path log = tmp.path() / "data" / "Vorlent" / "clean-log.json";
    auto result = CleanLogFile::appendReporting({logged(1)}, log, 1000);
    ASSERT_EQ(result.status, CleanLogFile::AppendResult::Status::written) << result.error;
    struct stat st {};
    ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_FALSE(
        Paths::writeFileAtomically(tmp.path() / "config" / "Vorlent" / "p.json", "{}").failed());
    ASSERT_EQ(::stat((tmp.path() / "config" / "Vorlent").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace vorlent
