// Renders the Containers and Cleaned tabs in fixture states, and the application icon, to PNG
// files for looking at: vorlent-app-extras-render <output folder>.
#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>
#include <filesystem>

#include "CleanedTab.h"
#include "ContainersTab.h"
#include "vorlent/engine/CleanLogStore.h"
#include "vorlent/engine/ScanEngine.h"
#include "vorlent/engine/testing/Fakes.h"

using namespace vorlent;

namespace {
// Set once in main before the renderers run; save and renderIcon both build their paths from it.
QString outDir;

// Fixes the width at 320 and keeps the height the widget already has. Pending events are handled
// before the grab so that layout is done, and a path is printed only once its PNG is written.
void save(QWidget& widget, const QString& name) {
    widget.resize(320, widget.height());
    widget.show();
    QApplication::processEvents();
    const QString path = QDir(outDir).filePath(name + ".png");
    if (widget.grab().save(path)) std::printf("%s\n", qPrintable(path));
}

// Draws two states. The first tab is shown before settle, because showing it starts the load whose
// answer the picture needs. The second needs no settle, since a missing client is reported without
// waiting for a load.
void renderContainers() {
    testing::FakeWorld world;
    auto env = world.environment();
    env.docker.cliPath = [] { return std::optional<std::string>("/usr/bin/docker"); };
    env.docker.listContainers = [] {
        // Covers a project with two containers, a project with one that has no ports, and a
        // container without a project.
        return std::vector<Container>{
            {"a1", "shop-api-1", "ghcr.io/acme/shop-api:2024.11.3", "Up 3 hours",
             "0.0.0.0:8080->8080/tcp", "shop"},
            {"a2", "shop-db-1", "postgres:16-alpine", "Up 3 hours", "5432/tcp", "shop"},
            {"b1", "blog-web-1", "nginx:1.27", "Up 2 days", "", "blog"},
            {"c1", "redis", "redis:7", "Up 10 minutes", "0.0.0.0:6379->6379/tcp", std::nullopt},
        };
    };
    // Only the shop containers have figures, so the picture has rows with and without stats.
    env.docker.containerStats = [] {
        return ContainerStatsMap{{"a1", {"0.15%", "112.5MiB"}}, {"a2", {"1.02%", "48MiB"}}};
    };
    env.docker.run = [](const std::vector<std::string>&) { return Shell::Result{"", ""}; };
    auto engine = ScanEngine::create(std::move(env));
    app::ContainersTab tab(engine->docker(), nullptr);
    tab.show();
    world.settle();
    save(tab, "containers-list");

    testing::FakeWorld bare;
    auto env2 = bare.environment();
    env2.docker.cliPath = [] { return std::optional<std::string>(); };
    auto engine2 = ScanEngine::create(std::move(env2));
    app::ContainersTab missing(engine2->docker(), nullptr);
    save(missing, "containers-not-installed");
}

void renderCleaned() {
    // Emptied before the store opens its file, so events left by an earlier run can't show up in
    // the picture.
    const auto dir = std::filesystem::temp_directory_path() / "vorlent-render-cleaned";
    std::filesystem::remove_all(dir);
    CleanLogStore store(dir / "clean-log.json");
    const auto now = std::chrono::system_clock::now();
    const std::pair<const char*, const char*> kinds[] = {
        {"nextjs", "shop/web"}, {"vitest", "shop"},     {"API server", "tools"},
        {"vitest", "blog"},     {"playwrightMCP", "~"}, {"vitest", "shop/packages/ui"}};
    int i = 0;
    // Braces evaluate left to right, so the size uses i before ++i and the age uses it after. The
    // first event gets 40000 KB and 5 + 97 * 5 = 490 minutes, the sixth 490000 KB and 5 minutes:
    // oldest first.
    for (auto [kind, project] : kinds)
        store.record(
            {kind, project, 40000 + 90000 * i, now - std::chrono::minutes(5 + 97 * (6 - ++i))});
    app::CleanedTab tab(store, nullptr);
    save(tab, "cleaned");
    std::filesystem::remove_all(dir);
}

void renderIcon(const char* svg) {
    QSvgRenderer renderer(QString::fromLocal8Bit(svg));
    for (int size : {16, 24, 48, 128}) {
        QImage image(size, size, QImage::Format_ARGB32);
        // A new QImage holds uninitialized pixels; without the fill they would show through around
        // the icon.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        painter.end();
        const QString path = QDir(outDir).filePath(QStringLiteral("app-icon-%1.png").arg(size));
        if (image.save(path)) std::printf("%s\n", qPrintable(path));
    }
}
}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform plugin while it is constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    // Saving an image doesn't create folders, so the output folder has to exist first.
    QDir().mkpath(outDir);
    renderContainers();
    renderCleaned();
    renderIcon(VORLENT_APP_ICON);
    return 0;
}
