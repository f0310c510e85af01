// Reduced motion as the desktops report it.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "ReducedMotion.h"

using namespace vorlent::app;

// Checks how the two desktop signals combine into one answer, how a printed boolean setting is
// parsed with its trailing newline, and how the animation factor is found in its section of an INI
// file; absent input is nullopt throughout and does not ask for reduced motion.
TEST(ReducedMotion, EitherDesktopCanAskForIt) {
    EXPECT_FALSE(reducedMotion(std::nullopt, std::nullopt));
    EXPECT_FALSE(reducedMotion(true, 1.0));
    EXPECT_TRUE(reducedMotion(false, std::nullopt));
    EXPECT_TRUE(reducedMotion(std::nullopt, 0.0));
    EXPECT_FALSE(reducedMotion(std::nullopt, 0.5));
    EXPECT_EQ(parseGSettingsBool("false\n"), false);
    EXPECT_EQ(parseGSettingsBool("true\n"), true);
    EXPECT_EQ(parseGSettingsBool(""), std::nullopt);
}

TEST(ReducedMotion, ReadsKdeAnimationSpeedFromKdeglobals) {
    QTemporaryDir dir;
    const QString path = dir.filePath("kdeglobals");
    // filePath only builds a name, so this covers the missing file before one is created.
    EXPECT_EQ(kdeAnimationFactor(path), std::nullopt);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        "[General]\nColorScheme=BreezeDark\n\n[KDE]\nAnimationDurationFactor=0\nSingleClick="
        "false\n");
    // Closing flushes QFile's buffer, so a reader opening the path separately sees the whole text.
    file.close();
    EXPECT_EQ(kdeAnimationFactor(path), 0.0);
}
