#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "TempDir.h"
#include "vorlent/Paths.h"
#include "vorlent/PreferencesFile.h"

namespace fs = std::filesystem;
using namespace vorlent;

namespace {

using vorlent::testing::ScopedEnv;
using vorlent::testing::TempDir;

void writeRaw(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(Paths::writeFileAtomically(file, bytes));
}

}  // namespace

TEST(Paths, XdgVariablesFallBackUnlessAbsolute) {
    ScopedEnv home("HOME", "/home/alice");
    struct Case {
        const char* value;
        const char* config;
        const char* data;
    } cases[] = {
        {nullptr, "/home/alice/.config", "/home/alice/.local/share"},
        {"", "/home/alice/.config", "/home/alice/.local/share"},
        {"relative/dir", "/home/alice/.config", "/home/alice/.local/share"},
        {"/x/y", "/x/y", "/x/y"},
    };
    for (const auto& c : cases) {
        ScopedEnv config("XDG_CONFIG_HOME", c.value);
        ScopedEnv data("XDG_DATA_HOME", c.value);
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(Paths::configHome(), fs::path(c.config));
        EXPECT_EQ(Paths::dataHome(), fs::path(c.data));
    }
    ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
    ScopedEnv data("XDG_DATA_HOME", "/dat");
    EXPECT_EQ(Paths::preferencesFile(), fs::path("/cfg/Vorlent/preferences.json"));
    EXPECT_EQ(Paths::appDataDirectory(), fs::path("/dat/Vorlent"));
}

TEST(Paths, HomeFallsBackToPasswordDatabase) {
    ScopedEnv home("HOME", nullptr);
    std::string dir = Paths::homeDirectory();
    EXPECT_FALSE(dir.empty());
    EXPECT_TRUE(fs::path(dir).is_absolute());
}

TEST(Paths, AtomicWriteCreatesFoldersReplacesAndLeavesNoTemp) {
    TempDir tmp;
    fs::path file = tmp.path() / "a" / "b" / "data.json";
    ASSERT_TRUE(Paths::writeFileAtomically(file, "first"));
    ASSERT_TRUE(Paths::writeFileAtomically(file, std::string("sec\0ond", 7)));
    EXPECT_EQ(Paths::readFile(file), std::string("sec\0ond", 7));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
    EXPECT_FALSE(Paths::readFile(tmp.path() / "missing").has_value());
}

TEST(Paths, AtomicWriteFailsWhereTheFolderCannotExist) {
    TempDir tmp;
    fs::path blocker = tmp.path() / "plainfile";
    ASSERT_TRUE(Paths::writeFileAtomically(blocker, "x"));
    EXPECT_FALSE(Paths::writeFileAtomically(blocker / "child.json", "y"));
    // Renaming over a non-empty folder fails; the temp file must not be left behind.
    fs::create_directories(tmp.path() / "dir" / "inner");
    EXPECT_FALSE(Paths::writeFileAtomically(tmp.path() / "dir", "z"));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 2);
}

TEST(Preferences, TypedGettersAnswerAbsentForWrongTypes) {
    TempDir tmp;
    fs::path file = tmp.path() / "Vorlent" / "preferences.json";
    writeRaw(file, R"({"elapsedThreshold": 600, "ratio": 0.5, "flag": true, "names": ["a", "é"],
                       "mixed": ["a", 1], "text": "600", "empty": []})");
    PreferencesFile prefs(file);
    EXPECT_EQ(prefs.getDouble("elapsedThreshold"), 600.0);
    EXPECT_EQ(prefs.getDouble("ratio"), 0.5);
    EXPECT_EQ(prefs.getBool("flag"), true);
    EXPECT_EQ(prefs.getStringList("names"), (std::vector<std::string>{"a", "é"}));
    EXPECT_EQ(prefs.getStringList("empty"), std::vector<std::string>{});
    EXPECT_FALSE(prefs.getStringList("mixed"));
    EXPECT_FALSE(prefs.getDouble("text"));
    EXPECT_FALSE(prefs.getDouble("flag"));
    EXPECT_FALSE(prefs.getBool("elapsedThreshold"));
    EXPECT_FALSE(prefs.getStringList("text"));
    EXPECT_FALSE(prefs.getDouble("missing"));
}

TEST(Preferences, UnparsableOrMissingFileReadsAbsent) {
    TempDir tmp;
    for (const char* bytes : {"{\"flag\": true", "[true]", "", "\xff\xfe"}) {
        fs::path file = tmp.path() / "p.json";
        writeRaw(file, bytes);
        EXPECT_FALSE(PreferencesFile(file).getBool("flag")) << bytes;
    }
    EXPECT_FALSE(PreferencesFile(tmp.path() / "none.json").getBool("flag"));
}

TEST(Preferences, WritesKeepOtherKeysAndRecoverFromBrokenFile) {
    TempDir tmp;
    fs::path file = tmp.path() / "cfg" / "Vorlent" / "preferences.json";
    PreferencesFile prefs(file);
    prefs.setDouble("elapsedThreshold", 900);
    prefs.setBool("notificationsEnabled", false);
    prefs.setStringList("ignoredNames", {"vite", "jest"});
    EXPECT_EQ(prefs.getDouble("elapsedThreshold"), 900.0);
    EXPECT_EQ(prefs.getBool("notificationsEnabled"), false);
    EXPECT_EQ(prefs.getStringList("ignoredNames"), (std::vector<std::string>{"vite", "jest"}));

    writeRaw(file, "not json");
    prefs.setBool("notificationsEnabled", true);
    EXPECT_EQ(prefs.getBool("notificationsEnabled"), true);
    EXPECT_FALSE(prefs.getDouble("elapsedThreshold"));
}

TEST(Preferences, StandardUsesConfigHome) {
    TempDir tmp;
    ScopedEnv config("XDG_CONFIG_HOME", tmp.path().c_str());
    PreferencesFile::standard().setDouble("scanInterval", 5);
    EXPECT_EQ(
        PreferencesFile(tmp.path() / "Vorlent" / "preferences.json").getDouble("scanInterval"),
        5.0);
}
