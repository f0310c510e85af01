/*
 * Tests where Vorlent keeps its files and how preferences behave when the file is missing, damaged
 * or not a regular file, using temporary folders and overridden environment variables.
 * PreferencesFile reads typed values from a JSON object and writes changes back to the same path.
 * A file that exists but cannot be used gives a reason and refuses writes until a reset moves it
 * aside, whereas a missing or blank one counts as defaults. The final test covers the nesting
 * check that guards JSON parsing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "TempDir.h"
#include "Users.h"
#include "vorlent/Paths.h"
#include "vorlent/PreferencesFile.h"
#include "vorlent/SafeFile.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;
using namespace vorlent;

namespace {

using vorlent::testing::ScopedEnv;
using vorlent::testing::TempDir;

// ASSERT_FALSE needs a void function and returns only from this helper, so after a failed write
// the calling test still runs on.
void writeRaw(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    ASSERT_FALSE(Paths::writeFileAtomically(file, bytes).failed());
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
    // Both variables get the same value in each round. "relative/dir" must give the same result as
    // an unset variable, not a path resolved against the working directory.
    for (const auto& c : cases) {
        ScopedEnv config("XDG_CONFIG_HOME", c.value);
        ScopedEnv data("XDG_DATA_HOME", c.value);
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(Paths::configHome(), fs::path(c.config));
        EXPECT_EQ(Paths::dataHome(), fs::path(c.data));
    }
    // Two different roots show a mix-up of config and data that the shared value in the loop above
    // cannot.
    ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
    ScopedEnv data("XDG_DATA_HOME", "/dat");
    EXPECT_EQ(Paths::preferencesFile(), fs::path("/cfg/Vorlent/preferences.json"));
    EXPECT_EQ(Paths::appDataDirectory(), fs::path("/dat/Vorlent"));
}

TEST(Paths, HomeFallsBackToPasswordDatabase) {
    // With HOME unset the answer has to come from elsewhere, and it depends on the account running
    // the test, so only its form is checked.
    ScopedEnv home("HOME", nullptr);
    std::string dir = Paths::homeDirectory();
    EXPECT_FALSE(dir.empty());
    EXPECT_TRUE(fs::path(dir).is_absolute());
}

TEST(Paths, AtomicWriteCreatesFoldersReplacesAndLeavesNoTemp) {
    TempDir tmp;
    fs::path file = tmp.path() / "a" / "b" / "data.json";
    ASSERT_FALSE(Paths::writeFileAtomically(file, "first").failed());
    // The explicit length of 7 keeps the NUL byte and "ond"; without it the string would end at
    // "sec". The read below therefore proves that content is handled by length, and that the
    // second write replaced "first" completely.
    ASSERT_FALSE(Paths::writeFileAtomically(file, std::string("sec\0ond", 7)).failed());
    EXPECT_EQ(Paths::readFile(file), std::string("sec\0ond", 7));
    // Only data.json may remain. A leftover temp file in the same folder would make the count 2.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
    EXPECT_FALSE(Paths::readFile(tmp.path() / "missing").has_value());
}

TEST(Paths, AtomicWriteFailsWhereTheFolderCannotExist) {
    TempDir tmp;
    fs::path blocker = tmp.path() / "plainfile";
    // A regular file stands where the next write needs a folder, so "child.json" cannot be created
    // even by root.
    ASSERT_FALSE(Paths::writeFileAtomically(blocker, "x").failed());
    EXPECT_TRUE(Paths::writeFileAtomically(blocker / "child.json", "y").failed());
    // Renaming over a non-empty folder fails; the temp file must not be left behind.
    fs::create_directories(tmp.path() / "dir" / "inner");
    EXPECT_TRUE(Paths::writeFileAtomically(tmp.path() / "dir", "z").failed());
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
    // The two entries are "plainfile" and "dir".
    EXPECT_EQ(entries, 2);
}

TEST(Preferences, TypedGettersAnswerAbsentForWrongTypes) {
    TempDir tmp;
    fs::path file = tmp.path() / "Vorlent" / "preferences.json";
    // The badly typed values sit under keys that Vorlent does not know. A wrong type under a known
    // key would make the whole file unreadable, and then every getter below would answer absent.
    writeRaw(file, R"({"elapsedThreshold": 600, "ratio": 0.5, "flag": true, "names": ["a", "é"],
                       "mixed": ["a", 1], "text": "600", "empty": []})");
    PreferencesFile prefs(file);
    EXPECT_EQ(prefs.getDouble("elapsedThreshold"), 600.0);
    EXPECT_EQ(prefs.getDouble("ratio"), 0.5);
    EXPECT_EQ(prefs.getBool("flag"), true);
    EXPECT_EQ(prefs.getStringList("names"), (std::vector<std::string>{"a", "é"}));
    // An empty list is a value of its own and must stay distinct from an absent one.
    EXPECT_EQ(prefs.getStringList("empty"), std::vector<std::string>{});
    // EXPECT_FALSE on a getter tests that no value came back, not that the value is false. One
    // number among the strings rejects the whole list instead of being skipped.
    EXPECT_FALSE(prefs.getStringList("mixed"));
    // No conversion takes place: the text "600" is not parsed, and true does not become 1.
    EXPECT_FALSE(prefs.getDouble("text"));
    EXPECT_FALSE(prefs.getDouble("flag"));
    EXPECT_FALSE(prefs.getBool("elapsedThreshold"));
    EXPECT_FALSE(prefs.getStringList("text"));
    EXPECT_FALSE(prefs.getDouble("missing"));
}

TEST(Preferences, UnparsableOrMissingFileReadsAbsent) {
    TempDir tmp;
    // In turn: a truncated object, valid JSON that is not an object, an empty file, and bytes that
    // are not UTF-8. The first does contain "flag": true, so a parser that kept what it had read
    // before the error would fail here.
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
    // Neither the file nor its two parent folders exist yet, so the first setter has to create
    // them. Each later setter must carry over the keys already stored, which the three reads then
    // confirm.
    PreferencesFile prefs(file);
    prefs.setDouble("elapsedThreshold", 900);
    prefs.setBool("notificationsEnabled", false);
    prefs.setStringList("ignoredNames", {"vite", "jest"});
    EXPECT_EQ(prefs.getDouble("elapsedThreshold"), 900.0);
    EXPECT_EQ(prefs.getBool("notificationsEnabled"), false);
    EXPECT_EQ(prefs.getStringList("ignoredNames"), (std::vector<std::string>{"vite", "jest"}));

    // A file that does not decode may hold the user's protected projects: it is never
    // written over, only reported.
    writeRaw(file, "not json");
    // The object was made while the file was still good. Its refusal shows that a write looks at
    // the current content on disk and does not rely on what was seen earlier.
    EXPECT_FALSE(prefs.setBool("notificationsEnabled", true));
    EXPECT_EQ(Paths::readFile(file), "not json");
    EXPECT_FALSE(prefs.getBool("notificationsEnabled"));
    EXPECT_TRUE(prefs.unreadableReason());
}

TEST(Preferences, StandardUsesConfigHome) {
    TempDir tmp;
    // This must come before standard(), which takes its location from the environment; otherwise
    // the write would land in the real configuration folder.
    ScopedEnv config("XDG_CONFIG_HOME", tmp.path().c_str());
    PreferencesFile::standard().setDouble("scanInterval", 5);
    // A second object with the path spelled out shows that the value reached the disk at the
    // expected place.
    EXPECT_EQ(
        PreferencesFile(tmp.path() / "Vorlent" / "preferences.json").getDouble("scanInterval"),
        5.0);
}

namespace {

// The placeholder turns a failed read into an ordinary mismatch in EXPECT_EQ, with no empty
// optional to dereference.
std::string bytesOf(const fs::path& file) {
    return Paths::readFile(file).value_or("<unreadable>");
}

// Builds valid JSON of an exact depth: nested(3) is "[[[]]]".
std::string nested(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

}  // namespace

// Every kind of file that is there but cannot be used: reported with a reason, never
// written over, never blocking.
TEST(Preferences, UnreadableFilesAreReportedAndNeverOverwritten) {
    TempDir tmp;
    // Spaces after "{}" are valid JSON, so in the "too big" case size is the only possible ground
    // for refusal. The file there is the limit plus 3 bytes long.
    const std::string big(SafeFile::defaultMaxBytes + 1, ' ');
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;  // a part of the reason
    };
    const std::vector<Case> cases = {
        {"invalid UTF-8", "{\"protectedProjects\": [\"~/w\xff\"]}", "not valid JSON"},
        {"trailing comma", "{\"protectedProjects\": [\"~/w\"],}", "not valid JSON"},
        {"comment", "// mine\n{\"protectedProjects\": [\"~/w\"]}", "not valid JSON"},
        {"not an object", "[\"~/w\"]", "not a JSON object"},
        {"too deep", "{\"a\": " + nested(100000) + "}", "nested deeper than 64"},
        {"too big", "{}" + big, "larger than 4 MB"},
    };
    for (const auto& c : cases) {
        // The case name serves as the folder name, so names must be unique within the table.
        fs::path file = tmp.path() / c.name / "preferences.json";
        writeRaw(file, c.bytes);
        PreferencesFile prefs(file);
        auto reason = prefs.unreadableReason();
        ASSERT_TRUE(reason) << c.name;
        EXPECT_NE(reason->find(c.reason), std::string::npos) << c.name << ": " << *reason;
        // Writing an empty list is the harmful case: if it went through, the protected projects in
        // the file would be gone.
        EXPECT_FALSE(prefs.setStringList("protectedProjects", {}));
        EXPECT_FALSE(prefs.setDouble("elapsedThreshold", 1));
        EXPECT_FALSE(prefs.getStringList("protectedProjects")) << c.name;
        std::ifstream in(file, std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of content for the
        // large cases.
        EXPECT_TRUE(raw == c.bytes) << c.name << ": the file changed";
    }
    // Within the cap, nesting is fine.
    fs::path ok = tmp.path() / "ok.json";
    // The object adds one level to the 60 lists, giving 61 of the allowed 64. The value of "b"
    // holds four brackets and an escaped quote, which are text and not structure.
    writeRaw(ok, "{\"a\": " + nested(60) + ", \"b\": \"[[[[\\\"\"}");
    EXPECT_FALSE(PreferencesFile(ok).unreadableReason());
}

// A known key with a value of the wrong type makes the whole file unreadable: read as absent,
// it would drop the user's protection without a word, and the next write would erase it.
TEST(Preferences, KnownKeysOfTheWrongTypeMakeTheFileUnreadable) {
    TempDir tmp;
    struct Case {
        const char* name;
        const char* bytes;
        const char* reason;  // the whole reason, naming the key
    };
    // Each file holds a single known key, so the expected reason is unambiguous and can be
    // compared in full.
    const std::vector<Case> cases = {
        {"projects as a string", R"({"protectedProjects": "/x/shop"})",
         "protectedProjects must be a list of strings"},
        {"projects with a null", R"({"protectedProjects": ["/x/shop", null]})",
         "protectedProjects must be a list of strings"},
        {"projects as null", R"({"protectedProjects": null})",
         "protectedProjects must be a list of strings"},
        {"ignores with a number", R"({"ignoredNames": ["vite", 3]})",
         "ignoredNames must be a list of strings"},
        {"kinds as an object", R"({"disabledKinds": {"vite": true}})",
         "disabledKinds must be a list of strings"},
        {"rules nested", R"({"customRules": [["a"]]})", "customRules must be a list of strings"},
        {"interval as text", R"({"scanInterval": "120"})", "scanInterval must be a number"},
        {"threshold as a list", R"({"elapsedThreshold": [1800]})",
         "elapsedThreshold must be a number"},
        {"notifications as a number", R"({"notificationsEnabled": 1})",
         "notificationsEnabled must be true or false"},
    };
    for (const auto& c : cases) {
        fs::path file = tmp.path() / c.name / "preferences.json";
        writeRaw(file, c.bytes);
        PreferencesFile prefs(file);
        // An absent reason compares unequal to the string, so a file wrongly taken as readable
        // fails here without being dereferenced.
        EXPECT_EQ(prefs.unreadableReason(), std::string(c.reason)) << c.name;
        EXPECT_FALSE(prefs.getStringList("protectedProjects")) << c.name;
        // The refusal covers the whole file, not just the bad key. In the last row this call would
        // even replace the bad value with a correct one, and it is still refused.
        EXPECT_FALSE(prefs.setBool("notificationsEnabled", true)) << c.name;
        EXPECT_EQ(bytesOf(file), c.bytes) << c.name << ": the file changed";
    }
    // Keys Vorlent does not know, and known keys of the right type, leave the file readable.
    fs::path fine = tmp.path() / "fine.json";
    writeRaw(fine, R"({"protectedProjects": [], "scanInterval": 30, "notificationsEnabled": false,
                       "someoneElses": null, "ignoredNames": ["vite"]})");
    EXPECT_FALSE(PreferencesFile(fine).unreadableReason());
    EXPECT_EQ(PreferencesFile(fine).getStringList("ignoredNames"),
              std::vector<std::string>{"vite"});
}

TEST(Preferences, SpecialFilesAreUnreadableWithoutBlocking) {
    TempDir tmp;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* reason;
    };
    // A plain open and read would hang on two of these: opening a FIFO for reading waits for a
    // writer, and /dev/zero never ends. The type therefore has to be known before any content is
    // read.
    const std::vector<Case> cases = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "a FIFO, not a file"},
        {"zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "a character device, not a file"},
        {"dir", [](const fs::path& p) { fs::create_directories(p); }, "a directory, not a file"},
        {"dangling", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); },
         "a link to a file that does not exist"},
    };
    for (const auto& c : cases) {
        fs::path file = tmp.path() / c.name / "preferences.json";
        fs::create_directories(file.parent_path());
        c.make(file);
        PreferencesFile prefs(file);
        EXPECT_EQ(prefs.unreadableReason(), std::string(c.reason)) << c.name;
        EXPECT_FALSE(prefs.setBool("notificationsEnabled", true)) << c.name;
        // symlink_status looks at the entry itself and does not follow links. A write that renamed
        // a new file over the path would leave a regular file here.
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file))) << c.name << " replaced";
    }
    // Missing and blank files are the defaults, and writable.
    PreferencesFile missing(tmp.path() / "new" / "preferences.json");
    EXPECT_FALSE(missing.unreadableReason());
    // The folder "new" does not exist, so this write also has to create it.
    EXPECT_TRUE(missing.setBool("notificationsEnabled", true));
    fs::path blank = tmp.path() / "blank.json";
    writeRaw(blank, " \n");
    EXPECT_FALSE(PreferencesFile(blank).unreadableReason());
    EXPECT_TRUE(PreferencesFile(blank).setDouble("scanInterval", 60));
}

// Mode 000 reads fine for root, so the check runs as nobody when we are root.
TEST(Preferences, UnreadableModeIsReportedAsPlainUser) {
    TempDir tmp;
    // Mode 0711 lets another user pass through the folder without listing it. The denial then
    // comes from the file's own mode and not from the folder.
    fs::permissions(tmp.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::path file = tmp.path() / "preferences.json";
    writeRaw(file, "{\"protectedProjects\": [\"~/w\"]}");
    fs::permissions(file, fs::perms::none);
    // Changing user cannot be undone once root is given up, so it happens in a child process.
    // Assertions there would not reach the parent's result; the exit code carries the answer
    // instead: 0 refused as expected, 1 not refused, 3 could not change user.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed before the user, because a process that is no longer root may not
        // change its group. A plain user skips the switch altogether. Leaving through _exit runs
        // no destructors, so the child does not clean up the folder that the parent still uses.
        if (::geteuid() == 0 &&
            (!vorlent::testing::canActAsNobody() || ::setresgid(65534, 65534, 65534) != 0 ||
             ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(3);
        PreferencesFile prefs(file);
        bool refused = prefs.unreadableReason() == std::string("permission denied") &&
                       !prefs.setBool("notificationsEnabled", true);
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot become nobody";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "mode 000 not reported, or written over";
    // Read permission has to return first, or a parent that is not root could not check the
    // content.
    fs::permissions(file, fs::perms::owner_read);
    EXPECT_EQ(bytesOf(file), "{\"protectedProjects\": [\"~/w\"]}");
}

TEST(Preferences, ResetKeepsTheUnreadableFileAsideThenWritesDefaults) {
    TempDir tmp;
    fs::path file = tmp.path() / "Vorlent" / "preferences.json";
    writeRaw(file, "{\"protectedProjects\": [\"~/w\"],}");
    PreferencesFile prefs(file);
    // The trailing comma makes the file unreadable, so the reset has something to keep. The old
    // bytes must turn up unchanged under the new name, and the original path must accept writes
    // again.
    ASSERT_TRUE(prefs.resetToDefaults());
    ASSERT_TRUE(prefs.setAsidePath());
    const std::string name = prefs.setAsidePath()->filename().string();
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(name.rfind("preferences.json.unreadable-", 0), 0u) << name;
    EXPECT_EQ(name.back(), 'Z') << name;
    EXPECT_EQ(bytesOf(*prefs.setAsidePath()), "{\"protectedProjects\": [\"~/w\"],}");
    EXPECT_FALSE(prefs.unreadableReason());
    EXPECT_TRUE(prefs.setBool("notificationsEnabled", true));

    // A second reset in the same second keeps both copies; a FIFO moves aside as it is.
    fs::remove(file);
    // mkfifo fails if the path exists, which is why the readable file is removed first.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    ASSERT_TRUE(prefs.resetToDefaults());
    ASSERT_TRUE(prefs.setAsidePath());
    // Still being a FIFO shows that the entry itself was moved; copying its content would have
    // blocked or left a regular file.
    EXPECT_TRUE(fs::is_fifo(*prefs.setAsidePath()));
    std::size_t copies = 0;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        copies += entry.path().filename().string().find(".unreadable-") != std::string::npos;
    EXPECT_GE(copies, 2u);
    // The FIFO's place is taken by an empty object, which is what defaults look like on disk.
    EXPECT_EQ(bytesOf(file), "{}\n");
}

// Dotfile managers link the file: a write goes through the link and keeps it.
TEST(Preferences, WritesThroughALinkKeepTheLink) {
    TempDir tmp;
    fs::path real = tmp.path() / "dotfiles" / "preferences.json";
    writeRaw(real, "{\"scanInterval\": 30}");
    fs::path link = tmp.path() / "Vorlent" / "preferences.json";
    fs::create_directories(link.parent_path());
    fs::create_symlink(real, link);
    PreferencesFile prefs(link);
    EXPECT_EQ(prefs.getDouble("scanInterval"), 30.0);
    // Renaming a temp file onto the link's own path would replace the link with a regular file and
    // leave the target stale. The write must land on the file that the link points to, and the
    // last check reads that file directly.
    ASSERT_TRUE(prefs.setBool("notificationsEnabled", true));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(PreferencesFile(real).getBool("notificationsEnabled"), true);
}

TEST(SafeFile, DepthScanKnowsStringsAndEscapes) {
    // The limit is inclusive: 64 levels pass and 65 do not.
    EXPECT_FALSE(SafeFile::depthProblem(nested(64)));
    EXPECT_TRUE(SafeFile::depthProblem(nested(65)));
    // The 200 brackets are inside a string, so the depth is only 1.
    EXPECT_FALSE(SafeFile::depthProblem("[\"" + std::string(200, '[') + "\"]"));
    // The text starts with ["\" and the escaped quote does not close the string, so the braces are
    // still text.
    EXPECT_FALSE(SafeFile::depthProblem("[\"\\\"" + std::string(200, '{') + "\"]"));
    // Here the backslash is itself escaped, so the next quote does close the string. The 200
    // braces then count as structure, which makes 201 levels.
    EXPECT_TRUE(SafeFile::depthProblem("[\"\\\\\"" + std::string(200, '{')));
    // Closers with nothing open are malformed, but they are not a depth problem. An unsigned count
    // that dropped below zero would wrap to a huge depth and fail here.
    EXPECT_FALSE(SafeFile::depthProblem("]]]]}}}" + nested(10)));
    // The text is valid JSON, so the error must come from the depth check; it answers in place of
    // a recursive descent through 100000 levels.
    auto parsed = SafeFile::parseJSON(nested(100000));
    EXPECT_TRUE(parsed.failed());
    EXPECT_EQ(parsed.error, "nested deeper than 64 levels");
}
