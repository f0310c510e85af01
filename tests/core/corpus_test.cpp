// Real process trees, recorded by scripts/capture-tree.py (or written by hand where a tool
// cannot be installed here, as each such file says), replayed through the scan.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "vorlent/CustomRule.h"
#include "vorlent/PortRegistry.h"
#include "vorlent/ScanRules.h"

namespace vorlent {
namespace {

using K = ProcessKind;
using T = RiskTier;

struct Recorded {
    std::vector<ProcessRecord> records;
    std::map<Pid, ScanRules::ProcessFacts> facts;
    std::map<Pid, std::set<std::int64_t>> ports;
};

// Every recorded process is two hours old, the age of a forgotten tool.
Recorded load(const std::string& name) {
    Recorded out;
    std::ifstream in(std::filesystem::path(VORLENT_CORPUS_DIR) / (name + ".tree"));
    EXPECT_TRUE(in) << name;
    std::optional<std::int64_t> ownUID;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.front() == '#') continue;
        const auto j = nlohmann::json::parse(line);
        ProcessRecord r;
        r.pid = j.at("pid").get<Pid>();
        r.ppid = j.at("ppid").get<Pid>();
        r.tty = j.at("tty").get<std::string>();
        r.elapsed = 7200;
        r.rssKB = 1;
        for (const auto& arg : j.at("argv")) {
            if (!r.command.empty()) r.command += ' ';
            r.command += arg.get<std::string>();
        }
        const auto uid = j.at("uid").get<std::int64_t>();
        if (!ownUID) ownUID = uid;  // the user who ran the tool
        const std::string exe = j.at("exe").get<std::string>();
        out.facts[r.pid] = {std::filesystem::path(exe).filename().string(), uid == *ownUID};
        for (const auto& port : j.at("ports")) out.ports[r.pid].insert(port.get<std::int64_t>());
        out.records.push_back(std::move(r));
    }
    return out;
}

std::vector<ProcessItem> replay(const Recorded& tree, const std::vector<CustomRule>& rules) {
    ScanRules::ScanContext context;
    context.facts = [&](Pid pid, const std::optional<ProcStartTime>&) {
        auto it = tree.facts.find(pid);
        return it == tree.facts.end() ? std::nullopt : std::optional(it->second);
    };
    context.listeners = [&](const std::vector<Pid>& pids) {
        std::map<Pid, std::set<std::int64_t>> found;
        for (Pid pid : pids)
            if (auto it = tree.ports.find(pid); it != tree.ports.end() && !it->second.empty())
                found.insert(*it);
        return std::optional(found);
    };
    context.registeredPorts = PortRegistry::registeredPorts();
    return ScanRules::enumerate(tree.records, {.customRules = rules}, context);
}

struct Row {
    Pid pid;
    K kind;
    T tier;
    std::vector<Pid> members;
};

TEST(Corpus, RecordedTreesGiveTheirRows) {
    struct Case {
        const char* fixture;
        std::vector<Row> rows;
        std::vector<CustomRule> rules = {};
    };
    const Case cases[] = {
        // Recorded.
        {"nodemon", {{2, K::nodemon, T::moderate, {}}, {16, K::node, T::high, {}}}},
        {"http-server", {{2, K::httpServer, T::moderate, {}}}},
        {"mocha-watch", {{2, K::mocha, T::easy, {}}}},
        {"npm-run-dev", {{2, K::vite, T::moderate, {14, 15}}}},
        {"pnpm-run-dev", {{2, K::vite, T::moderate, {14, 15}}}},
        {"npx-vitest", {{2, K::vitest, T::easy, {14, 15, 38, 39, 40, 41, 42, 43, 44}}}},
        // An editor's MCP server after the editor has gone: as safe as one run directly.
        {"npx-mcp-filesystem", {{2, K::mcpServer, T::easy, {14, 15}}}},
        {"django-runserver", {{2, K::django, T::moderate, {4}}}},
        {"flask-run", {{2, K::flask, T::moderate, {}}}},
        {"gunicorn", {{2, K::gunicorn, T::moderate, {4, 5}}}},
        {"python-http-server", {{2, K::pythonHTTPServer, T::moderate, {}}}},
        {"pytest-xdist", {{2, K::pytest, T::easy, {4, 7}}}},
        {"sh-chain", {{5, K::pythonHTTPServer, T::high, {}}}},
        // A detached tmux keeps its first command line; its pytest is on the session's pty.
        {"tmux-host", {{6, K::pytest, T::moderate, {}}}},
        {"jest-workers", {{2, K::jest, T::easy, {29, 30}}}},
        // webpack retitles itself "webpack", serving or watching.
        {"webpack-serve", {{2, K::webpack, T::moderate, {}}}},
        {"webpack-watch", {{2, K::webpack, T::moderate, {}}}},
        // The server tsx watches is a Node row of its own; esbuild's helpers are no rows.
        {"tsx-watch", {{2, K::tsx, T::moderate, {}}, {14, K::node, T::high, {}}}},
        {"tsc-watch", {{2, K::tscWatch, T::moderate, {}}}},
        {"esbuild-serve", {{2, K::esbuild, T::moderate, {}}}},
        {"vite-node-watch", {{2, K::viteNode, T::moderate, {}}}},
        {"uvicorn-reload", {{2, K::uvicorn, T::high, {4, 5}}}},
        {"go-run", {{2, K::goRun, T::moderate, {111}}}},
        // cargo run execs what it built.
        {"cargo-run", {{2, K::cargo, T::moderate, {}}}},
        {"yarn-run-dev", {{2, K::vite, T::moderate, {14, 15}}}},
        {"next-dev", {{2, K::nextjs, T::moderate, {14}}}},
        {"astro-dev", {{2, K::astro, T::moderate, {}}}},
        {"playwright-test", {{2, K::playwrightTest, T::easy, {15}}}},
        {"playwright-mcp", {{2, K::playwrightMCP, T::easy, {14, 15}}}},
        // The browser the MCP server drives is a row of its own with its helpers; the crash
        // handlers it double-forks to init are no rows.
        {"playwright-mcp-chromium",
         {{2, K::playwrightMCP, T::easy, {14, 15}},
          {28, K::chromeHelper, T::moderate, {34, 36, 56, 58, 60, 116, 127, 129}}}},
        // A package manager that runs no known tool is its own row.
        {"npm-run-script", {{2, K::npm, T::moderate, {}}}},
        {"pnpm-run-script", {{2, K::pnpm, T::moderate, {}}}},
        {"yarn-run-script", {{2, K::yarn, T::moderate, {}}}},
        {"bun-serve", {{2, K::bun, T::moderate, {}}}},
        {"nuxt-dev", {{2, K::nuxt, T::moderate, {39, 40}}}},
        // parcel's PID 29 is a child it has not reaped: no command line, no row.
        {"parcel-serve", {{2, K::parcel, T::moderate, {}}}},
        {"storybook-dev", {{2, K::storybook, T::moderate, {}}}},
        // The npm that turbo starts for the workspace's task is a row of its own; its parent
        // lives, so it stays in review.
        {"turbo-dev", {{2, K::turbo, T::moderate, {11}}, {44, K::npm, T::high, {}}}},
        {"nx-serve", {{2, K::nx, T::moderate, {57, 58, 59}}}},
        {"jupyter-notebook", {{2, K::jupyter, T::moderate, {}}}},
        // puma retitles itself with its bind address and the application's folder.
        {"rails-server", {{2, K::rails, T::moderate, {}}}},
        {"custom-sync-loop", {{2, K::custom, T::moderate, {}}}, {{"sync-loop.sh", "Share sync"}}},
        // Written by hand from the tools' documented process trees.
        {"ollama", {{2, K::llmServer, T::high, {31, 40}}}},
        {"llama-server", {{2, K::llmServer, T::high, {}}, {7, K::llmServer, T::high, {}}}},
        {"electron-dev", {{2, K::electron, T::moderate, {14, 15, 26, 28, 45, 52}}}},
        // The daemons are root's; the compose plugin is no kind of its own.
        {"docker", {{2, K::docker, T::high, {}}, {20, K::docker, T::high, {}}}},
    };
    std::set<K> covered;
    for (const auto& c : cases) {
        const auto items = replay(load(c.fixture), c.rules);
        for (const auto& item : items) covered.insert(item.kind);
        ASSERT_EQ(items.size(), c.rows.size()) << c.fixture;
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].pid, c.rows[i].pid) << c.fixture;
            EXPECT_EQ(items[i].kind, c.rows[i].kind) << c.fixture << " " << items[i].pid;
            EXPECT_EQ(items[i].riskTier, c.rows[i].tier) << c.fixture << " " << items[i].pid;
            EXPECT_EQ(items[i].memberPIDs, c.rows[i].members) << c.fixture << " " << items[i].pid;
        }
    }
    // Kinds no tree shows yet; a kind that gets one moves to the table above.
    const std::set<K> notYetRecorded = {};
    for (K kind : ProcessKinds::allCases()) {
        EXPECT_NE(covered.count(kind) > 0, notYetRecorded.count(kind) > 0)
            << ProcessKinds::rawValue(kind);
    }
}

}  // namespace
}  // namespace vorlent
