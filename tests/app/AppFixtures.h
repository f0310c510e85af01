#pragma once
// Engines in fixed states for the widget tests and the render tool.

#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "AppContext.h"
#include "vorlent/engine/ScanEngine.h"
#include "vorlent/engine/testing/Fakes.h"

namespace vorlent::apptest {

// A fake world whose engine keeps its settings in a real preferences file (in a temporary
// XDG_CONFIG_HOME, also used for the autostart entry) and an AppContext around it.
struct AppWorld {
    // `prepare` runs with the configuration folder before the engine reads its settings.
    explicit AppWorld(const std::function<void(const QString& configHome)>& prepare = {});
    ~AppWorld();

    QTemporaryDir config;
    testing::FakeWorld world;
    std::shared_ptr<ScanEngine> engine;
    app::AppContext context;
    int settingsShown = 0;
    int quits = 0;

    // Publishes these items (with optional working directories and ports) as one scan.
    void publish(std::vector<ProcessItem> items, CwdMap cwds = {}, ListeningMap ports = {});
    // Lets deferred widget updates run.
    static void processEvents();

  private:
    QByteArray savedConfigHome_;
    bool hadConfigHome_;
};

// A realistic mix for renderings: safe dev servers, a protected one, review items.
void publishShowcase(AppWorld& world);

}  // namespace vorlent::apptest
