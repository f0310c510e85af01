// The settings window: each control round-trips through the real preferences file, and launch
// at login reads the real autostart entry every time the window is shown.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QToolButton>

#include "AppFixtures.h"
#include "Autostart.h"
#include "SettingsBindings.h"
#include "SettingsWindow.h"
#include "Widgets.h"
#include "vorlent/PreferencesFile.h"

using namespace vorlent;
using namespace vorlent::app;

class SettingsTest : public ::testing::Test {
  protected:
    apptest::AppWorld w;
    SettingsWindow window{*w.engine};
    PreferencesFile stored = PreferencesFile::standard();

    template <class T>
    T* child(const char* name) {
        T* found = window.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString label(const char* name) {
        apptest::AppWorld::processEvents();
        return child<QLabel>(name)->text();
    }
    void type(const char* editor, const QString& text) {
        child<QPlainTextEdit>(editor)->setPlainText(text);
    }
};

TEST_F(SettingsTest, WindowIsTheFixedSizeSettingsWindow) {
    EXPECT_EQ(window.windowTitle(), "Vorlent Settings");
    EXPECT_EQ(window.size(), QSize(360, 620));
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    QStringList headers;
    for (QLabel* l : window.findChildren<QLabel*>())
        if (l->font().bold() && l->text() != "Vorlent") headers << l->text();
    EXPECT_EQ(headers, (QStringList{"Startup", "Notifications", "Auto-scan", "Ignored processes",
                                    "Custom rules", "Protected projects", "Scanned kinds"}));
}

TEST_F(SettingsTest, SteppersStoreAndStayInRange) {
    EXPECT_EQ(label("intervalLabel"), "Every 2 min");
    EXPECT_EQ(label("thresholdLabel"), "Stale after 30 min");

    child<QToolButton>("intervalUp")->click();
    EXPECT_EQ(label("intervalLabel"), "Every 3 min");
    EXPECT_EQ(stored.getDouble("scanInterval"), 180.0);
    child<QToolButton>("intervalDown")->click();
    child<QToolButton>("intervalDown")->click();
    EXPECT_EQ(label("intervalLabel"), "Every 1 min");
    EXPECT_FALSE(child<QToolButton>("intervalDown")->isEnabled());

    child<QToolButton>("thresholdUp")->click();
    EXPECT_EQ(stored.getDouble("elapsedThreshold"), 2100.0);
    EXPECT_EQ(label("thresholdLabel"), "Stale after 35 min");

    using namespace SettingsBindings;
    EXPECT_EQ(stepped(intervalStepper, 3600, 1), 3600);
    EXPECT_EQ(stepped(intervalStepper, 60, -1), 60);
    EXPECT_EQ(stepped(thresholdStepper, 7000, 1), 7200);
    EXPECT_EQ(stepped(thresholdStepper, 300, -1), 300);
    EXPECT_EQ(stepperLabel(intervalStepper, 119), "Every 1 min");
}

TEST_F(SettingsTest, EditorsStoreTheirLinesAsTyped) {
    type("ignoredNames", "node\n\n  vite\t");
    EXPECT_EQ(stored.getStringList("ignoredNames"), (std::vector<std::string>{"node", "vite"}));
    type("protectedProjects", "~/code/web\n~/code/web\n");
    EXPECT_EQ(stored.getStringList("protectedProjects"),
              (std::vector<std::string>{"~/code/web", "~/code/web"}));
    // "= Django" names no substring, so it is no rule; "vite" alone is one (labelled vite).
    type("customRules", "worker.js = Worker\n= Django\nvite");
    const auto rules = stored.getStringList("customRules");
    ASSERT_TRUE(rules.has_value());
    EXPECT_EQ(*rules, (std::vector<std::string>{"worker.js = Worker", "vite = vite"}));
    EXPECT_EQ(w.engine->settings().customRules().size(), 2u);

    // An editor that is not being typed in shows what is stored, e.g. a project protected
    // from the popover, as soon as it is stored.
    w.engine->settings().setProtectedProjects({"~/api"});
    EXPECT_EQ(child<QPlainTextEdit>("protectedProjects")->toPlainText(), "~/api");
}

TEST_F(SettingsTest, KindTogglesEditTheDisabledSet) {
    EXPECT_EQ(window.findChild<QCheckBox*>("kind-custom"), nullptr);
    EXPECT_EQ(window.findChildren<QCheckBox*>().size(),
              static_cast<qsizetype>(ProcessKinds::count - 1));
    auto* vite = child<QCheckBox>("kind-vite");
    EXPECT_TRUE(vite->isChecked());
    vite->click();
    EXPECT_EQ(stored.getStringList("disabledKinds"), std::vector<std::string>{"vite"});
    vite->click();
    EXPECT_EQ(stored.getStringList("disabledKinds"), std::vector<std::string>{});
    // Kinds added later are stored by their own names too.
    auto* django = child<QCheckBox>("kind-django");
    EXPECT_EQ(django->text(), "Django");
    django->click();
    EXPECT_EQ(stored.getStringList("disabledKinds"), std::vector<std::string>{"django"});
    EXPECT_EQ(w.engine->settings().disabledKinds(), ScanRules::KindSet{ProcessKind::django});
}

TEST_F(SettingsTest, NotificationToggleIsBoundToTheSetting) {
    auto* toggle = child<Switch>("notifications");
    EXPECT_FALSE(toggle->isChecked());
    toggle->click();
    w.world.settle();
    EXPECT_EQ(stored.getBool("notificationsEnabled"), true);
    // A refused permission turns it back off, and the window shows that.
    w.world.notifier->grant = false;
    toggle->click();
    toggle->click();
    w.world.settle();
    window.reload();
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(stored.getBool("notificationsEnabled"), false);
}

TEST_F(SettingsTest, LaunchAtLoginReadsTheRealEntry) {
    auto* toggle = child<Switch>("launchAtLogin");
    EXPECT_FALSE(toggle->isChecked());
    toggle->click();
    EXPECT_TRUE(toggle->isChecked());
    QFile entry(Autostart::entryPath());
    // The packaged entry, byte for byte: whichever vorlent-tray is installed, never the path
    // of the binary that wrote it.
    QFile packaged(
        QStringLiteral(VORLENT_TEST_SOURCE_DIR "/packaging/vorlent-tray-autostart.desktop"));
    ASSERT_TRUE(packaged.open(QIODevice::ReadOnly));
    const QByteArray packagedBytes = packaged.readAll();
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray written = entry.readAll();
    entry.close();
    EXPECT_EQ(written.toStdString(), packagedBytes.toStdString());
    EXPECT_TRUE(written.contains("\nExec=vorlent-tray\n"));
    EXPECT_TRUE(written.contains("\nTryExec=vorlent-tray\n"));
    EXPECT_FALSE(written.contains(QCoreApplication::applicationFilePath().toUtf8()));

    // Disabled behind the app's back: the next showing reads it.
    ASSERT_TRUE(entry.open(QIODevice::Append));
    entry.write("Hidden=true\n");
    entry.close();
    window.show();
    EXPECT_FALSE(toggle->isChecked());
    window.hide();

    // Enabled again and then switched off: the entry goes.
    toggle->click();
    EXPECT_TRUE(Autostart::isEnabled());
    toggle->click();
    EXPECT_FALSE(QFile::exists(Autostart::entryPath()));
    EXPECT_FALSE(toggle->isChecked());

    // An entry an older version wrote, with the path of its binary: the next time the
    // setting is saved, it becomes the packaged one.
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write(
        "[Desktop Entry]\nType=Application\nName=Vorlent\n"
        "Exec=\"/home/me/src/vorlent/build/app/vorlent-tray\"\n");
    entry.close();
    window.show();
    EXPECT_TRUE(toggle->isChecked());
    window.hide();
    toggle->click();  // off
    toggle->click();  // on again
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_EQ(entry.readAll().toStdString(), packagedBytes.toStdString());
    entry.close();
}

TEST(Autostart, HiddenCountsOnlyInTheMainGroup) {
    EXPECT_TRUE(Autostart::entryTextEnabled("[Desktop Entry]\nExec=x\n"));
    EXPECT_FALSE(Autostart::entryTextEnabled("[Desktop Entry]\nHidden = true\nExec=x\n"));
    EXPECT_TRUE(Autostart::entryTextEnabled("[Desktop Entry]\nHidden=false\n"));
    EXPECT_TRUE(Autostart::entryTextEnabled("[Desktop Entry]\n[Desktop Action x]\nHidden=true\n"));
}

TEST(SettingsBindings, HelpTextShowsInlineCodeWithoutBackquotes) {
    const QString html =
        SettingsBindings::helpTextHtml("Append ` @ <path>` to scope (e.g. `node @ ~/x`).");
    EXPECT_FALSE(html.contains('`'));
    EXPECT_TRUE(html.contains("<code style=\"font-family: monospace;\"> @ &lt;path&gt;</code>"));
    EXPECT_TRUE(html.contains("node @ ~/x</code>"));
    EXPECT_EQ(SettingsBindings::helpTextHtml("a `b"), "a `b");
}
