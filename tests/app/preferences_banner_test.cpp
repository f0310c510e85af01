// The settings window over a preferences file that exists but cannot be read: it says where
// and why, saves nothing, and "Reset to defaults" keeps the old bytes beside the new file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "AppFixtures.h"
#include "PreferencesBanner.h"
#include "SettingsWindow.h"
#include "Widgets.h"
#include "vorlent/PreferencesFile.h"

using namespace vorlent;
using namespace vorlent::app;
namespace fs = std::filesystem;

namespace {

// Drives a real settings window over preferences files prepared on disk, and judges it by what is
// on disk afterwards. Constructing a Window runs the test's callback on the preferences path
// first, so the settings window already meets that file when it is built. Tests then edit through
// the protected-projects field or press the reset button, and compare the folder by means of
// fingerprint, readBytes and setAside. Files are read back independently of the window, so a
// change held only in memory does not pass for a saved one.
fs::path preferencesPath(const QString& configHome) {
    return fs::path(configHome.toStdString()) / "Vorlent" / "preferences.json";
}

void writeBytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Anything but a regular file gives nullopt without being opened; opening a FIFO for reading would
// block until a writer came along.
std::optional<std::string> readBytes(const fs::path& file) {
    if (!fs::is_regular_file(file)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What `file` is, in a form that shows whether anything touched it.
std::string fingerprint(const fs::path& file) {
    struct stat st {};
    // lstat inspects the path without opening it or following a symbolic link, so it works on a
    // FIFO and on a file whose mode forbids reading.
    if (::lstat(file.c_str(), &st) != 0) return "missing";
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISDIR(st.st_mode)) return "directory";
    // The permission bits are printed in decimal: mode 0644 holding "{}" gives "file:420:{}". A
    // regular file that cannot be opened yields no characters rather than nullopt, so mode 000
    // gives "file:0:" for a plain user.
    return "file:" + std::to_string(st.st_mode & 07777) + ":" + readBytes(file).value_or("?");
}

struct Window {
    explicit Window(const std::function<void(const fs::path&)>& make)
        : world([&](const QString& home) { make(preferencesPath(home)); }),
          file(preferencesPath(world.config.path())),
          window(*world.engine) {}

    // The order of these members is the order of construction: world runs the callback and owns
    // the config folder, file derives its path from that folder, and window needs the engine.
    // Destruction goes the other way, so the window is gone before the engine it was built on.
    apptest::AppWorld world;
    fs::path file;
    SettingsWindow window;

    PreferencesBanner* banner() { return window.findChild<PreferencesBanner*>(); }
    QString bannerText() {
        return window.findChild<WrappingText*>(QStringLiteral("preferencesBannerText"))->text();
    }
    QPlainTextEdit* protectedEditor() {
        return window.findChild<QPlainTextEdit*>(QStringLiteral("protectedProjects"));
    }
    // Replaces the whole field. setPlainText emits textChanged as typing does, and processing
    // events lets queued handling run before the caller looks at the disk.
    void typeProtected(const QString& text) {
        protectedEditor()->setPlainText(text);
        apptest::AppWorld::processEvents();
    }
    // The files set aside next to the preferences.
    std::vector<fs::path> setAside() const {
        std::vector<fs::path> out;
        // Looks at direct neighbours only, and throws if the folder does not exist, so call this
        // only after something was created there.
        for (const auto& entry : fs::directory_iterator(file.parent_path()))
            if (entry.path().filename() != file.filename()) out.push_back(entry.path());
        return out;
    }
};

struct BrokenCase {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;  // part of the reason the banner gives
    bool needsPlainUser = false;
};

}  // namespace

TEST(PreferencesBanner, AnUnreadableFileIsNamedNeverWrittenAndResetKeepsItsBytes) {
    // The object is left open, and the cases using it add their own ending: ",}" makes the
    // trailing comma, while a plain "}" completes the text behind the comment and the mode 000
    // file.
    const std::string withProjects = R"({"protectedProjects": ["~/code/api"], "scanInterval": 600)";
    const BrokenCase cases[] = {
        {"trailing comma", [&](const fs::path& f) { writeBytes(f, withProjects + ",}\n"); },
         "not valid JSON"},
        {"comment", [&](const fs::path& f) { writeBytes(f, "// mine\n" + withProjects + "}"); },
         "not valid JSON"},
        {"invalid UTF-8",
         [](const fs::path& f) { writeBytes(f, "{\"protectedProjects\": [\"~/caf\xe9\"]}"); },
         "not valid JSON"},
        {"not an object", [](const fs::path& f) { writeBytes(f, "[\"~/code/api\"]\n"); },
         "not a JSON object"},
        {"FIFO",
         [](const fs::path& f) {
             // mkfifo does not create parent folders, unlike writeBytes, which does so itself.
             fs::create_directories(f.parent_path());
             // A failing ASSERT returns from this lambda only; the test body would carry on.
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         },
         "a FIFO, not a file"},
        {"directory", [](const fs::path& f) { fs::create_directories(f / "x"); },
         "a directory, not a file"},
        {"mode 000",
         [&](const fs::path& f) {
             // The mode is dropped after writing, since a plain user could not open the file for
             // writing at mode 0.
             writeBytes(f, withProjects + "}");
             ::chmod(f.c_str(), 0);
         },
         "permission denied", /*needsPlainUser=*/true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsPlainUser && ::geteuid() == 0) continue;  // root reads any mode
        Window w(c.make);
        // The baseline for both stages below: the edit must leave it the same at the old path, the
        // reset at the new one. The name is not part of the fingerprint, so the comparison
        // survives the move.
        const std::string before = fingerprint(w.file);

        // isHidden reads the banner's own flag. The tests do not show the window, and isVisible
        // would be false for a child of an unshown window.
        ASSERT_FALSE(w.banner()->isHidden());
        const QString text = w.bannerText();
        // The path may carry break opportunities after its slashes.
        QString shown = text;
        shown.remove(QChar(0x200B));
        EXPECT_TRUE(shown.contains(QString::fromStdString(w.file.string()))) << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromLatin1(c.reason))) << text.toStdString();
        EXPECT_TRUE(text.contains("not saved")) << text.toStdString();

        // Edits change this session only: the file stays exactly as it was, and the banner
        // still says so.
        w.typeProtected("~/code/web");
        w.window.reload();
        EXPECT_EQ(fingerprint(w.file), before);
        EXPECT_FALSE(w.banner()->isHidden());
        EXPECT_TRUE(w.setAside().empty());

        // Reset: the old file moves aside unchanged, the defaults are written and shown.
        w.window.findChild<QPushButton*>(QStringLiteral("resetPreferences"))->click();
        apptest::AppWorld::processEvents();
        const auto aside = w.setAside();
        // An ASSERT, because aside[0] is used from here on.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral(R"(^preferences\.json\.unreadable-\d{8}T\d{6}Z$)"))
                .match(QString::fromStdString(aside[0].filename().string()))
                .hasMatch())
            << aside[0];
        // For a regular file this compares the permission bits along with what can be read; for a
        // FIFO or a directory, the kind alone.
        EXPECT_EQ(fingerprint(aside[0]), before);
        // The defaults are written as an empty object: no key is spelled out.
        EXPECT_EQ(readBytes(w.file), "{}\n");
        EXPECT_TRUE(w.banner()->isHidden());
        EXPECT_EQ(w.protectedEditor()->toPlainText(), "");
        EXPECT_TRUE(w.world.engine->settings().protectedProjects().empty());
        EXPECT_FALSE(w.world.engine->settings().cleanBlockedReason().has_value());

        // From now on the window saves again.
        w.typeProtected("~/code/web");
        // A separate PreferencesFile reads the path afresh, which shows that the edit reached the
        // disk and not just the engine's settings.
        EXPECT_EQ(PreferencesFile(w.file).getStringList("protectedProjects"),
                  std::vector<std::string>{"~/code/web"});
        ::chmod(aside[0].c_str(), 0700);  // lets the temporary folder go, a folder included
    }
}

TEST(PreferencesBanner, AReadableFileShowsNoBannerAndSaves) {
    // An empty file and one holding only whitespace are not valid JSON either, yet they count as
    // readable files without settings and must not raise the banner.
    for (const char* bytes : {R"({"protectedProjects": ["~/code/api"]})", "", "  \n"}) {
        SCOPED_TRACE(bytes);
        Window w([&](const fs::path& f) { writeBytes(f, bytes); });
        EXPECT_TRUE(w.banner()->isHidden());
        w.typeProtected("~/code/api\n~/code/web");
        EXPECT_EQ(PreferencesFile(w.file).getStringList("protectedProjects"),
                  (std::vector<std::string>{"~/code/api", "~/code/web"}));
        EXPECT_TRUE(w.banner()->isHidden());
        EXPECT_TRUE(w.setAside().empty());
    }
    // No file at all is the defaults too.
    Window missing([](const fs::path&) {});
    EXPECT_TRUE(missing.banner()->isHidden());
}

TEST(PreferencesBanner, TheFileBreakingWhileTheWindowIsOpenShowsTheBannerOnTheNextEdit) {
    Window w([](const fs::path& f) { writeBytes(f, R"({"scanInterval": 600})"); });
    EXPECT_TRUE(w.banner()->isHidden());
    // The file is broken behind the open window. The edit alone must bring up the banner, without
    // a reload, and must not write over the broken bytes.
    writeBytes(w.file, R"({"scanInterval": 600,})");
    w.typeProtected("~/code/web");
    EXPECT_FALSE(w.banner()->isHidden());
    EXPECT_EQ(readBytes(w.file), R"({"scanInterval": 600,})");
    // Mended by hand: the banner goes at the next look.
    writeBytes(w.file, R"({"scanInterval": 600})");
    w.window.reload();
    EXPECT_TRUE(w.banner()->isHidden());
}

// The reason can quote bytes from the broken file, so it is given an escape character, a
// right-to-left override and a newline. None of them may reach the label, where they could garble
// or reorder the sentence.
TEST(PreferencesBanner, MessageKeepsOutsideTextInert) {
    const QString text = PreferencesBanner::message(
        QStringLiteral("/home/u/.config/Vorlent/preferences.json"),
        QStringLiteral("not valid JSON: last read: '\x1b[2J\u202Eevil\n<b>'"));
    EXPECT_FALSE(text.contains(QChar(0x1b)));
    EXPECT_FALSE(text.contains(QChar(0x202E)));
    EXPECT_FALSE(text.contains(QChar('\n')));
    EXPECT_TRUE(text.contains("<b>"));  // shown as typed: the label is plain text
    QString path = text;
    path.remove(QChar(0x200B));
    EXPECT_TRUE(path.contains("/home/u/.config/Vorlent/preferences.json"));
    // A reason of 5000 characters is cut so that the whole message, fixed words included, stays
    // within 400; the path is empty here.
    EXPECT_LE(PreferencesBanner::message({}, QString(5000, QChar('x'))).size(), 400);
}
