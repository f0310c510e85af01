/*
 * Builds an engine for app tests on top of the scripted world, but with preferences kept in a real
 * file under a temporary config home. The environment variable is redirected for the fixture's
 * lifetime and put back at the end. Tests publish rows by scripting the world, scanning, then
 * letting Qt deliver what follows, and a showcase supplies one varied set of rows.
 */
#include "AppFixtures.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace vorlent::apptest {

AppWorld::AppWorld(const std::function<void(const QString& configHome)>& prepare) {
    // Kept apart from the value because qgetenv returns an empty array both for an unset variable
    // and for an empty one.
    hadConfigHome_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    savedConfigHome_ = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    // Runs after the redirect and before the store and engine exist, so a test can place files
    // they will find at startup.
    if (prepare) prepare(config.path());
    Environment env = world.environment();
    // Replaces the world's in-memory store; the other fakes stay in place.
    env.preferences = FilePreferencesStore::standard();
    engine = ScanEngine::create(std::move(env));
    context.engine = engine.get();
    context.showSettings = [this] { ++settingsShown; };
    context.showPopover = [] {};
    context.quit = [this] { ++quits; };
}

AppWorld::~AppWorld() {
    if (hadConfigHome_)
        qputenv("XDG_CONFIG_HOME", savedConfigHome_);
    else
        qunsetenv("XDG_CONFIG_HOME");
}

void AppWorld::publish(std::vector<ProcessItem> items, CwdMap cwds, ListeningMap ports) {
    world.enumerated = std::move(items);
    world.cwds = std::move(cwds);
    world.listening = std::move(ports);
    // The scripted fields must be set first, because the scan reads them as its jobs run.
    world.scanNow(*engine);
    processEvents();
}

void AppWorld::processEvents() {
    // More than one round, since handling events or deleting objects can post further events.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Without a running event loop, deleteLater() would wait forever.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void publishShowcase(AppWorld& w) {
    using testing::makeItem;
    // Memory is given in KB, so 182 * 1024 shows as 182 MiB.
    auto vite = makeItem(41872, ProcessKind::vite, RiskTier::easy, 182 * 1024,
                         "node /home/dev/code/web/node_modules/.bin/vite --port 5173");
    vite.cpuPercent = 0.4;
    // Seconds: 3 hours and 2 minutes, or 10920.
    vite.elapsed = 3 * 3600 + 120;
    auto next = makeItem(41990, ProcessKind::nextjs, RiskTier::easy, 412 * 1024,
                         "node /home/dev/code/shop/node_modules/.bin/next dev");
    next.cpuPercent = 2.1;
    next.elapsed = 50 * 60;
    auto api = makeItem(42011, ProcessKind::uvicorn, RiskTier::easy, 96 * 1024,
                        "/home/dev/code/api/.venv/bin/python -m uvicorn app.main:app --reload");
    api.cpuPercent = 0.1;
    api.elapsed = 26 * 3600;
    auto jest = makeItem(40120, ProcessKind::jest, RiskTier::moderate, 240 * 1024,
                         "node /home/dev/code/web/node_modules/.bin/jest --watch");
    // Replaces the defaults of no terminal and parent 1, making this a row started from a live
    // shell.
    jest.tty = "pts/3";
    jest.ppid = 39990;
    jest.cpuPercent = 0.0;
    auto mcp =
        makeItem(38800, ProcessKind::mcpServer, RiskTier::high, 64 * 1024,
                 "node /home/dev/.npm/_npx/mcp-server-filesystem/dist/index.js /home/dev/code");
    mcp.cpuPercent = 0.2;
    mcp.elapsed = 2 * 86400;
    auto llm = makeItem(3120, ProcessKind::llmServer, RiskTier::moderate, 5 * 1024 * 1024,
                        "/usr/local/bin/ollama serve");
    llm.cpuPercent = 12.5;
    // The last two rows are left without a directory on purpose of variety in the data: only four
    // of the six pids appear here.
    CwdMap cwds{
        {41872, ProcessCwd{"web", "~/code/web", "~/code/web"}},
        {41990, ProcessCwd{"shop", "~/code/shop", "~/code/shop"}},
        {42011, ProcessCwd{"api", "~/code/api", "~/code/api"}},
        {40120, ProcessCwd{"web", "~/code/web", "~/code/web"}},
    };
    ListeningMap ports{{41872, {5173}}, {41990, {3000}}, {42011, {8000}}};
    // Set before publishing, so the project is already protected when the scan runs.
    w.engine->settings().setProtectedProjects({"~/code/api"});
    w.publish({vite, next, api, jest, mcp, llm}, cwds, ports);
}

}  // namespace vorlent::apptest
