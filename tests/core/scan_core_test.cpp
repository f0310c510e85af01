/*
 * Pins down with GoogleTest how ScanRules turns a process listing into rated rows: parsing one
 * line, choosing a kind, rating risk, building an item, folding wrappers and families, and
 * filtering. The early tests call the single steps directly with literal command lines; the later
 * ones push small listings through enumerate, where the order of the steps shows in which rows
 * survive. The tree tests describe processes as Proc values, from which listingOf makes the
 * records and contextOf the facts callback, so the two agree on PIDs. Most tests are tables, so a
 * new rule usually means a new line in a table and not a new test.
 */
#include "vorlent/ScanRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlent/CwdResolver.h"

namespace vorlent {
namespace {

using ScanRules::PSLine;
using K = ProcessKind;

// One listing line in the shape the listing prints, for the ps adapter's own tests.
std::string line(Pid pid, Pid ppid, const std::string& etime, const std::string& tty,
                 const std::string& cpu, const std::string& rss, const std::string& args) {
    // Fields are joined with single spaces and nothing is escaped, so a space in the elapsed, tty,
    // cpu or rss text would shift the columns. Only args may hold spaces, because it comes last.
    return std::to_string(pid) + " " + std::to_string(ppid) + " " + etime + " " + tty + " " + cpu +
           " " + rss + " " + args;
}

// One listed process; elapsed in seconds.
ProcessRecord record(Pid pid, Pid ppid, double elapsed, const std::string& tty, double cpu,
                     std::int64_t rss, const std::string& command) {
    // startTime is not set here, since the text form has no column for it. Tests that need one
    // fill it in on the finished listing.
    ProcessRecord r;
    r.pid = pid;
    r.ppid = ppid;
    r.elapsed = elapsed;
    r.tty = tty;
    r.cpuPercent = cpu;
    r.rssKB = rss;
    r.command = command;
    return r;
}

using Listing = std::vector<ProcessRecord>;

// What the ps adapter makes of one line (which must parse).
ProcessRecord fromPS(const std::string& text) {
    auto parsed = ScanRules::parsePSLine(text);
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions work only in functions
    // returning void. After a failure the test goes on with an empty record instead of
    // dereferencing an empty optional.
    EXPECT_TRUE(parsed) << text;
    return parsed ? ScanRules::recordOf(*parsed) : ProcessRecord{};
}

// Some literals below are cut in two after a \x escape. A hex escape takes as many hex digits as
// follow it, so the letter after it, if it is one of a to f, would otherwise become part of the
// escape.
TEST(ParsePSLine, ReadsSevenColumns) {
    // Only the two PIDs become numbers at this stage. Elapsed time, CPU and memory stay as text,
    // so a strange value there does not cost the whole line; recordOf deals with them later.
    EXPECT_EQ(
        ScanRules::parsePSLine("  123     1 01:02:03 ??         0.0  1234 /usr/bin/node server.js"),
        (PSLine{123, 1, "01:02:03", "??", "0.0", "1234", "/usr/bin/node server.js"}));
    // Tabs separate like spaces, and a leading plus sign is accepted, so "+1" reads as 1. The
    // trailing space and tab go, while the double space and the tab inside the command must
    // survive unchanged.
    EXPECT_EQ(ScanRules::parsePSLine("7\t+1\t05\tpts/1\t1.5\t9\tnode  a\tb \t"),
              (PSLine{7, 1, "05", "pts/1", "1.5", "9", "node  a\tb"}));
    // Only space and tab separate; other white space belongs to a field.
    EXPECT_EQ(ScanRules::parsePSLine("-2 0 x\xC2\xA0y ? 0 0 cmd"),
              (PSLine{-2, 0, "x\xC2\xA0y", "?", "0", "0", "cmd"}));
    // The command keeps inner space and loses Unicode space at its ends.
    EXPECT_EQ(ScanRules::parsePSLine("1 0 1 ? 0 0 \xE2\x80\x83"
                                     "a b\xC2\xA0")
                  ->args,
              "a b");
}

TEST(ParsePSLine, RejectsWhatIsNotAProcessLine) {
    // Beyond missing columns, these cover PIDs that do not fit: 2147483648 is one more than a
    // signed 32-bit integer holds. "1x" shows that trailing characters spoil a number, and a lone
    // "+" that a sign needs digits. A command made only of a no-break space counts as empty after
    // trimming, so that line is refused as well.
    for (const char* bad : {
             "",
             "123 1 01:02 ?? 0.0 1234",       // six columns
             "123 1 01:02 ?? 0.0 1234     ",  // seventh column only spaces
             "123 1 01:02 ?? 0.0 1234 \xC2\xA0",
             "abc 1 01:02 ?? 0.0 1234 node",
             "99999999999 1 01:02 ?? 0.0 1234 node",
             "1 2147483648 01:02 ?? 0.0 1234 node",
             "1 + 01:02 ?? 0.0 1234 node",
             "1 1x 01:02 ?? 0.0 1234 node",
             "   ",
         }) {
        EXPECT_FALSE(ScanRules::parsePSLine(bad).has_value()) << '"' << bad << '"';
    }
    // Both ends of the signed 32-bit range still parse. The minimum is written as a subtraction
    // because 2147483648 on its own is too big for an int literal.
    EXPECT_EQ(ScanRules::parsePSLine("-2147483648 2147483647 0 ? 0 0 x")->pid, -2147483647 - 1);
}

TEST(ParseElapsed, Forms) {
    // The part before the first dash is days, the rest is seconds, minutes and hours from the
    // right. So 2-03:04:05 is 172800 + 10800 + 240 + 5 = 183845. An unreadable field counts as
    // zero without spoiling the others ("ab:10" is 10), an empty one is skipped and takes no place
    // ("1::5" is 65, not 3605), and more than three fields give 0. In "1-1-1" the remainder "1-1"
    // is unreadable, which leaves one day, 86400.
    const std::pair<const char*, double> cases[] = {
        {"45", 45},   {"05:12", 312}, {"1:02:03", 3723}, {"2-03:04:05", 183845}, {" 07:00 ", 420},
        {"", 0},      {"abc", 0},     {"1:2:3:4", 0},    {"3-", 259200},         {"-5", 5},
        {"1::5", 65}, {"ab:10", 10},  {"x-00:10", 10},   {"1-1-1", 86400},
    };
    for (const auto& [text, seconds] : cases) {
        // Comparing doubles exactly is fine here, because every expected value is a whole number
        // that a double holds without rounding.
        EXPECT_EQ(ScanRules::parseElapsed(text), seconds) << '"' << text << '"';
    }
    // Absurd values must not crash; any result is fine.
    (void)ScanRules::parseElapsed("9223372036854775807-99999999999:99:99");
}

// Many of these commands fit more than one rule, so the table fixes which rule wins as well as
// what matches. Moving a rule in the detector can change a result here even when each rule is
// still right on its own.
TEST(DetectKind, RulesInOrder) {
    struct Case {
        const char* command;
        // An empty optional means that the process is no candidate and gets no row. That differs
        // from K::node, the fallback for a Node program that fits nothing more specific.
        std::optional<ProcessKind> kind;
    };
    // The same MCP profile folder gives chromeHelper under a Chrome or Chromium executable but
    // playwrightMCP under Firefox. Near misses matter as much as hits: "go run" without a target,
    // dockerd, and a Playwright browser with an ordinary profile must give no kind, and
    // "playwright show-report" is plain node because it is not a test run. The last command has
    // capitals and a non-ASCII letter, so case folding must cope with both.
    const Case cases[] = {
        {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome "
         "--user-data-dir=/Users/x/Library/Caches/ms-playwright-mcp/profile",
         K::chromeHelper},
        {"/snap/chromium/x/chrome --user-data-dir=/home/x/.cache/ms-playwright-mcp/p",
         K::chromeHelper},
        {"/usr/lib/firefox/firefox --profile /home/x/.cache/ms-playwright-mcp/profile",
         K::playwrightMCP},
        // The profile folders the MCP server really makes: one per browser, one per workspace.
        {"/usr/lib/chromium/chromium --type=renderer "
         "--user-data-dir=/root/.cache/ms-playwright/mcp-chrome-profile --lang=en-US",
         K::chromeHelper},
        {"/opt/google/chrome/chrome --user-data-dir=/home/x/.cache/ms-playwright/mcp-chrome-1a2b3c",
         K::chromeHelper},
        {"/usr/lib/firefox/firefox -profile /home/x/.cache/ms-playwright/mcp-firefox-profile",
         K::playwrightMCP},
        // Playwright's own browsers live in ms-playwright too, with no "mcp-" profile.
        {"/home/x/.cache/ms-playwright/chromium-1148/chrome-linux/chrome "
         "--user-data-dir=/tmp/playwright_chromiumdev_profile-Xy",
         std::nullopt},
        {"npx @playwright/mcp@latest", K::playwrightMCP},
        {"node /usr/local/lib/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js "
         "/tmp",
         K::mcpServer},
        {"uvx mcp-server-fetch", K::mcpServer},
        {"node /srv/test/mcp-server-x", K::mcpServer},  // MCP rules win over "test"
        {"node /repo/node_modules/.bin/playwright test", K::playwrightTest},
        {"node /repo/node_modules/.bin/playwright show-report", K::node},
        {"python -m pytest tests/", K::pytest},
        {"Python -m PyTest", K::pytest},
        {"node /repo/node_modules/.bin/vitest run", K::vitest},
        {"npx vitest run", K::vitest},
        {"npm exec vite", K::vite},
        {"node /repo/node_modules/.bin/vite", K::vite},
        {"node /repo/node_modules/jest/bin/jest.js", K::node},
        {"node /r/x.jest.config.js", K::jest},
        {"uvicorn app.main:app --reload", K::uvicorn},
        {"/Applications/Docker.app/Contents/MacOS/com.docker.backend", K::docker},
        {"/usr/bin/dockerd -H fd://", std::nullopt},
        {"next-server", K::nextjs},
        {"node /repo/node_modules/.bin/next dev", K::nextjs},
        {"astro dev", K::astro},
        {"/home/u/.cargo/bin/cargo run", K::cargo},
        {"/home/u/api/target/release/api --port 0", K::cargo},
        {"go run ./cmd/api", K::goRun},
        {"/usr/local/go/bin/go run main.go", K::goRun},
        {"go run", std::nullopt},
        {"go build ./...", std::nullopt},
        {"ollama serve", K::llmServer},
        {"/opt/homebrew/bin/llama-server -m model.gguf", K::llmServer},
        {"/repo/node_modules/electron/dist/Electron.app/Contents/MacOS/Electron .", K::electron},
        {"npm run dev", K::npm},
        {"bun --hot index.ts", K::bun},
        {"node server.js", K::node},
        {"/usr/bin/node", K::node},
        {"node_modules/.bin/tsc", std::nullopt},
        {"vite@5 x", std::nullopt},
        {"python manage.py runserver", K::django},
        {"", std::nullopt},
        {"NODE \xC3\x89"
         "COLE",
         K::node},
    };
    for (const auto& c : cases) {
        // The command is streamed into the message, since a failure inside a loop would otherwise
        // not say which entry broke.
        EXPECT_EQ(ScanRules::detectKind(c.command), c.kind) << c.command;
    }
}

// A kind comes from the program and what it runs (its script, module or package, its
// subcommand and its own options), never from the files it was handed.
TEST(DetectKind, FromTheProgramAndWhatItRunsNeverItsFiles) {
    struct Case {
        const char* command;
        std::optional<ProcessKind> kind;
    };
    // The pairs to compare are those where one name stands in different places. "/tmp/node" handed
    // to less is a file, and pytest after tmux new-session is merely what tmux was told to start,
    // so neither counts. The text after "node -e" is no script name, which leaves plain node.
    // Options before the script, such as "--conditions development" or "-X dev", take a value that
    // must not be mistaken for the script. A profile folder counts for a browser's profile option,
    // not for --folder-uri or --app.
    const Case cases[] = {
        // Desktop programs that opened a file whose name looks like a tool.
        {"mousepad /home/me/notes/mcp-server-ideas.txt", std::nullopt},
        {"evince /home/me/Downloads/@modelcontextprotocol-spec.pdf", std::nullopt},
        {"libreoffice --writer /home/me/latest-playwright-report.odt", std::nullopt},
        {"/usr/lib/libreoffice/program/soffice.bin --writer /home/me/latest-playwright-report.odt",
         std::nullopt},
        {"gimp /home/me/contest-playwright.png", std::nullopt},
        {"gimp-2.10 /home/me/contest-playwright.png", std::nullopt},
        {"less /tmp/node", std::nullopt},
        {"vim jest", std::nullopt},
        {"tmux new-session -d -s t python3 -m pytest tests", std::nullopt},
        {"python3 /home/me/report.py --out /home/me/vitest-run.html", std::nullopt},
        // The same names as what runs are still tools.
        {"node /home/me/mcp-server-ideas/index.js", K::mcpServer},
        {"npx -y @modelcontextprotocol/server-filesystem /home/me", K::mcpServer},
        {"node /r/node_modules/@playwright/test/cli.js test", K::playwrightTest},
        {"npx playwright test --ui", K::playwrightTest},
        {"/usr/bin/python3 -X dev -m pytest -x", K::pytest},
        {"node --conditions development /r/node_modules/.bin/vite", K::vite},
        {"node -e require('vite')", K::node},
        {"npx vite@5 --port 0", K::vite},
        {"uv run pytest", K::pytest},
        {"/usr/lib/firefox/firefox -profile /home/x/.cache/ms-playwright-mcp/p", K::playwrightMCP},
        {"code --folder-uri=/home/x/ms-playwright-mcp-notes", std::nullopt},
        {"chromium --app=file:///home/x/ms-playwright-mcp.html", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScanRules::detectKind(c.command), c.kind) << c.command;
    }
    // The user's own rules still match anywhere in the command line: the user wrote them.
    const std::string report = "libreoffice --writer /home/me/latest-playwright-report.odt";
    // The built-in rules give this very command no kind, as the table above shows, so the item can
    // come only from the custom rule. Its pattern matches inside the file name
    // "latest-playwright-report.odt".
    auto custom = ScanRules::makeItem(record(5, 1, 0, "?", 0, 0, report), 1800,
                                      {{"playwright-report", "Report"}});
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->kind, K::custom);
    EXPECT_EQ(custom->customLabel, "Report");
}

TEST(DetectKind, TheToolbox) {
    struct Case {
        const char* command;
        std::optional<ProcessKind> kind;
    };
    // For many tools the subcommand or flag decides. "tsx watch" is K::tsx but "tsx src/index.ts"
    // is only K::node; flask, rails and manage.py count when they serve, not for routes, console
    // or migrate; esbuild counts with --serve or --watch, but not as the helper started with
    // --service. Package runners are looked through, so "pnpm dlx vite" and "bunx vite" are Vite,
    // and only an unknown tool falls back to the runner's own kind, as "npx some-unknown-tool"
    // does to npm.
    const Case cases[] = {
        {"node /r/node_modules/.bin/mocha --watch", K::mocha},
        {"node /usr/share/nodejs/mocha/bin/mocha.js test/", K::mocha},
        {"/usr/bin/python3 /usr/bin/pytest-3 -q", K::pytest},
        {"py.test tests", K::pytest},
        {"node /r/node_modules/.bin/nuxt dev", K::nuxt},
        {"node /r/node_modules/nuxi/bin/nuxi.mjs dev", K::nuxt},
        {"node /r/node_modules/.bin/parcel src/index.html", K::parcel},
        {"node /r/node_modules/.bin/storybook dev -p 6006", K::storybook},
        {"webpack", K::webpack},
        {"node /r/node_modules/.bin/webpack serve", K::webpack},
        {"node /r/node_modules/webpack-cli/bin/cli.js --watch", K::webpack},
        {"/r/node_modules/@esbuild/linux-x64/bin/esbuild app.ts --bundle --serve=0", K::esbuild},
        {"/r/node_modules/@esbuild/linux-x64/bin/esbuild app.ts --watch", K::esbuild},
        {"/r/node_modules/@esbuild/linux-x64/bin/esbuild --service=0.19.12 --ping", std::nullopt},
        {"/r/node_modules/turbo-linux-64/bin/turbo run dev", K::turbo},
        {"node /r/node_modules/.bin/nx serve app", K::nx},
        {"node /usr/lib/node_modules/nodemon/bin/nodemon.js server.js", K::nodemon},
        {"node /r/node_modules/.bin/tsx watch src/index.ts", K::tsx},
        {"node /r/node_modules/.bin/tsx src/index.ts", K::node},
        {"node /r/node_modules/.bin/tsc --watch", K::tscWatch},
        {"node /r/node_modules/typescript/bin/tsc -w -p .", K::tscWatch},
        {"node /r/node_modules/.bin/vite-node --watch src/main.ts", K::viteNode},
        {"http-server", K::httpServer},
        {"node /usr/local/bin/http-server -p 0", K::httpServer},
        {"/usr/bin/python3 manage.py runserver 127.0.0.1:0", K::django},
        {"/usr/bin/python3 manage.py migrate", std::nullopt},
        {"django-admin runserver --settings=site.settings", K::django},
        {"/usr/bin/python3 /usr/bin/flask --app hello run", K::flask},
        {"python3 -m flask run --port 0", K::flask},
        {"/usr/bin/python3 /usr/bin/flask routes", std::nullopt},
        {"/usr/bin/python3 /usr/bin/gunicorn -b 127.0.0.1:0 app:app", K::gunicorn},
        {"gunicorn: worker [app:app]", K::gunicorn},
        {"/usr/bin/python3 /usr/bin/jupyter-lab --no-browser", K::jupyter},
        {"python3 -m jupyterlab", K::jupyter},
        {"/usr/bin/python3 /usr/bin/jupyter notebook", K::jupyter},
        {"/usr/bin/python3 -m ipykernel_launcher -f /tmp/k.json", std::nullopt},
        {"python3 -m http.server 0", K::pythonHTTPServer},
        {"python3 -mhttp.server --bind 127.0.0.1", K::pythonHTTPServer},
        {"ruby bin/rails server -p 0", K::rails},
        {"ruby bin/rails console", std::nullopt},
        {"puma 6.4.0 (tcp://127.0.0.1:3000) [app]", K::rails},
        {"pnpm run dev", K::pnpm},
        {"node /usr/lib/node_modules/pnpm/bin/pnpm.cjs run dev", K::pnpm},
        {"pnpm dlx vite", K::vite},
        {"yarn run dev", K::yarn},
        {"node /usr/lib/node_modules/yarn/bin/yarn.js run dev", K::yarn},
        {"yarn dlx @modelcontextprotocol/server-everything", K::mcpServer},
        {"bunx vite", K::vite},
        {"bun run dev", K::bun},
        {"npx some-unknown-tool", K::npm},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScanRules::detectKind(c.command), c.kind) << c.command;
    }
}

TEST(DetectKind, DevModeFlag) {
    // Flags must match as whole words: "--dev" counts and "--devtools" does not. The bare
    // subcommand "watch" is no flag either. The NODE_ENV setting is accepted with an equals sign
    // or a space, in upper or lower case.
    const std::pair<const char*, bool> cases[] = {
        {"nodemon --watch src", true},
        {"uvicorn app:app --reload", true},
        {"vite --port 5173", false},
        {"tsx watch src/index.ts", false},
        {"env NODE_ENV=development node x.js", true},
        {"cross-env node_env development", true},
        {"vite --dev", true},
        {"vite --devtools", false},
        {"bun --hot", true},
    };
    for (const auto& [command, expected] : cases) {
        EXPECT_EQ(ScanRules::hasDevModeFlag(command), expected) << command;
    }
}

TEST(RiskTier, TableByKindAndQuietness) {
    struct Row {
        // The kinds of one row share both tiers, so a kind whose tiers change has to move to
        // another row.
        std::vector<K> kinds;
        // The tier for a process with no terminal, an orphan's parent and enough age, all three at
        // once.
        RiskTier quiet;
        RiskTier active;
    };
    const Row rows[] = {
        {{K::docker, K::uvicorn, K::node, K::llmServer}, RiskTier::high, RiskTier::high},
        {{K::npm,       K::vite,    K::bun,      K::nextjs,   K::astro,
          K::cargo,     K::goRun,   K::electron, K::nuxt,     K::parcel,
          K::storybook, K::webpack, K::esbuild,  K::turbo,    K::nx,
          K::nodemon,   K::tsx,     K::tscWatch, K::viteNode, K::httpServer,
          K::django,    K::flask,   K::gunicorn, K::jupyter,  K::pythonHTTPServer,
          K::rails,     K::pnpm,    K::yarn},
         RiskTier::moderate,
         RiskTier::high},
        {{K::pytest, K::vitest, K::jest, K::playwrightTest, K::playwrightMCP, K::chromeHelper,
          K::mcpServer, K::mocha},
         RiskTier::easy,
         RiskTier::moderate},
        {{K::custom}, RiskTier::moderate, RiskTier::moderate},
    };
    // Counts the kinds visited, for the completeness check after the loop.
    std::size_t covered = 0;
    for (const auto& row : rows) {
        for (K kind : row.kinds) {
            ++covered;
            // The three flags after the kind are terminal, orphan and old enough, in that order.
            // False, true, true is the one combination that counts as quiet; each call below flips
            // a single flag, so a condition that stopped mattering would show up by itself.
            EXPECT_EQ(ScanRules::riskTier(kind, false, true, true), row.quiet);
            // Any one of terminal, non-orphan or young makes a process active.
            EXPECT_EQ(ScanRules::riskTier(kind, true, true, true), row.active);
            EXPECT_EQ(ScanRules::riskTier(kind, false, false, true), row.active);
            EXPECT_EQ(ScanRules::riskTier(kind, false, true, false), row.active);
        }
    }
    // The table holds 4 + 28 + 8 + 1 = 41 kinds. A newly added kind raises ProcessKinds::count and
    // fails here until someone decides its tiers. Only the total is compared, so list each kind
    // once.
    EXPECT_EQ(covered, ProcessKinds::count);
}

TEST(MakeItem, TierFromTerminalParentAndAge) {
    const std::string pytest = "python -m pytest tests/";
    struct Case {
        ProcessRecord record;
        RiskTier tier;
    };
    const Case cases[] = {
        {record(10, 1, 1800, "??", 0.0, 100, pytest), RiskTier::easy},
        {record(10, 1, 1799, "??", 0.0, 100, pytest), RiskTier::moderate},
        {record(10, 1, 1800, "ttys002", 0.0, 100, pytest), RiskTier::moderate},
        {record(10, 345, 1800, "??", 0.0, 100, pytest), RiskTier::moderate},
        {record(10, 1, 3600, "?", 0.0, 100, "vite"), RiskTier::moderate},
        {record(10, 1, 3600, "pts/3", 0.0, 100, "vite"), RiskTier::high},
        {record(10, 1, 777600, "?", 0.0, 100, "node x.js"), RiskTier::high},
    };
    for (const auto& c : cases) {
        auto item = ScanRules::makeItem(c.record, 1800, {});
        // Fatal on purpose, since the next line dereferences the optional.
        ASSERT_TRUE(item) << c.record.pid << " " << c.record.command;
        EXPECT_EQ(item->riskTier, c.tier) << c.record.ppid << " " << c.record.tty << " "
                                          << c.record.elapsed << " " << c.record.command;
    }
}

TEST(MakeItem, FieldsAndUnreadableColumns) {
    // Goes through the text form, because a ProcessRecord already holds numbers and could not
    // carry "bad" or "abc". Unreadable columns become 0 and the process keeps its row; an elapsed
    // time of 0 also makes it count as young, so it is not rated as quiet by mistake.
    auto item =
        ScanRules::makeItem(fromPS(line(77, 5, "bad", "?", "abc", "x", "vitest run")), 1800, {});
    ASSERT_TRUE(item);
    EXPECT_EQ(item->pid, 77);
    EXPECT_EQ(item->ppid, 5);
    EXPECT_EQ(item->elapsed, 0);
    EXPECT_EQ(item->cpuPercent, 0);
    EXPECT_EQ(item->rssKB, 0);
    EXPECT_EQ(item->tty, "?");
    EXPECT_EQ(item->kind, K::vitest);
    EXPECT_FALSE(item->customLabel);
    // The text form has no start time, and the item must say so instead of carrying a made-up one.
    EXPECT_FALSE(item->startTime);

    // The whole text must be one finite number. "+-1" has two signs and gives 0, and "nan" and
    // "inf" give 0 too; a NaN let through here would spoil the CPU sum of any row it was folded
    // into. Exponents are read, so "1e2" is 100.
    const std::pair<const char*, double> cpus[] = {
        {"12.5", 12.5}, {"+1", 1}, {"+-1", 0}, {"-", 0}, {"nan", 0}, {"inf", 0}, {"1e2", 100}};
    for (const auto& [text, value] : cpus) {
        auto i = ScanRules::makeItem(fromPS(line(1, 1, "0", "?", text, "-3", "node")), 1800, {});
        ASSERT_TRUE(i);
        EXPECT_EQ(i->cpuPercent, value) << text;
        // A negative memory value is passed on as it stands, unlike unreadable text, which becomes
        // 0.
        EXPECT_EQ(i->rssKB, -3);
    }
}

TEST(MakeItem, CustomRulesComeFirstAndStartTimesComeFromTheRecord) {
    // The command below is also a plain Vite command for the built-in rules, so K::custom in the
    // result proves that the user's rules are tried first.
    const std::vector<CustomRule> rules{{"vite", "Frontend"}};
    auto custom =
        ScanRules::makeItem(record(1, 1, 0, "?", 0, 0, "node /r/node_modules/.bin/vite"), 0, rules);
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->kind, K::custom);
    EXPECT_EQ(custom->customLabel, "Frontend");
    EXPECT_EQ(custom->riskTier, RiskTier::moderate);

    // bash is no candidate, so three records give two rows. Only the first record gets a start
    // time, which lets the test tell a copied value from a missing one.
    Listing listing{record(2, 1, 0, "?", 0, 0, "node a"), record(3, 1, 0, "?", 0, 0, "jest"),
                    record(4, 1, 0, "?", 0, 0, "bash")};
    listing[0].startTime = ProcStartTime{205};
    auto items = ScanRules::enumerate(listing);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].startTime, (ProcStartTime{205}));
    EXPECT_FALSE(items[1].startTime);  // a record without one gives a row without one
}

TEST(ServiceManager, RecognisedFromItsCommandLine) {
    // The program's base name must be exactly systemd and "--user" a word of its own, so
    // systemd-logind and "--user-unit" fail. The system instance is not accepted, and "--user
    // systemd" shows that the program has to come first.
    const std::pair<const char*, bool> cases[] = {
        {"/lib/systemd/systemd --user", true},
        {"/usr/lib/systemd/systemd --user --deserialize=3", true},
        {"systemd --user", true},
        {"/usr/lib/systemd/systemd --system --deserialize 30", false},
        {"/sbin/init splash", false},
        {"/usr/lib/systemd/systemd-logind --user", false},
        {"/lib/systemd/systemd --user-unit", false},
        {"--user systemd", false},
        {"", false},
    };
    for (const auto& [command, expected] : cases) {
        EXPECT_EQ(ScanRules::isServiceManagerCommand(command), expected) << command;
    }
}

TEST(ServiceManager, ItsChildrenCountLikeOrphansOfInit) {
    // Four identical pytest processes differ only in their parent: 901 under the user's service
    // manager, 902 under init, 903 under PID 0, and 904 under PID 2, which is not in the listing.
    // Init and systemd themselves give no rows, so items[0] is 901 and items[3] is 904.
    const Listing listing{record(1, 0, 777600, "?", 0, 0, "/sbin/init"),
                          record(900, 1, 777600, "?", 0, 0, "/lib/systemd/systemd --user"),
                          record(901, 900, 3600, "?", 0, 0, "python -m pytest"),
                          record(902, 1, 3600, "?", 0, 0, "python -m pytest"),
                          record(903, 0, 3600, "?", 0, 0, "python -m pytest"),
                          record(904, 2, 3600, "?", 0, 0, "python -m pytest")};
    auto items = ScanRules::enumerate(listing);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_TRUE(items[0].parentIsServiceManager);
    EXPECT_EQ(items[0].riskTier, RiskTier::easy);
    // Parent PID 1 counts as an orphan's parent without help from the flag, which marks only
    // children of a per-user service manager. 902 therefore has the flag unset and is still easy.
    EXPECT_FALSE(items[1].parentIsServiceManager);
    EXPECT_EQ(items[1].riskTier, RiskTier::easy);
    EXPECT_EQ(items[2].riskTier, RiskTier::moderate);  // PID 0 is no orphan's parent
    EXPECT_EQ(items[3].riskTier, RiskTier::moderate);

    // makeItem takes the service managers from its caller.
    auto item = ScanRules::makeItem(record(901, 900, 3600, "?", 0, 0, "jest"), 1800, {}, {900});
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->isOrphan());
    EXPECT_EQ(item->riskTier, RiskTier::easy);
}

// An npm wrapper on a terminal, its Vite child without one, and an unrelated jest. The ages 600
// and 599 and the different terminals are chosen so that a folded row shows which process each
// field came from. Tests that need a variation copy the listing first.
const Listing npmListing{record(100, 50, 600, "ttys001", 0.5, 40000, "npm run dev"),
                         record(101, 100, 599, "??", 2.0, 150000, "node /r/node_modules/.bin/vite"),
                         record(7, 1, 1, "?", 0, 1, "jest")};

TEST(CollapseWrappers, FoldsTheOnlyChildIntoTheWrapper) {
    auto items = ScanRules::enumerate(npmListing);
    ASSERT_EQ(items.size(), 2u);  // the folded wrapper in the wrapper's place, then jest
    EXPECT_EQ(items[1].kind, K::jest);
    const auto& folded = items[0];
    EXPECT_EQ(folded.pid, 100);
    EXPECT_EQ(folded.ppid, 50);
    EXPECT_EQ(folded.command, "node /r/node_modules/.bin/vite");
    EXPECT_EQ(folded.kind, K::vite);
    EXPECT_EQ(folded.riskTier, RiskTier::high);
    EXPECT_EQ(folded.tty, "ttys001");
    EXPECT_EQ(folded.elapsed, 600);
    // CPU and memory are summed over both processes: 0.5 + 2.0 = 2.5 here, and 40000 + 150000 =
    // 190000 below.
    EXPECT_DOUBLE_EQ(folded.cpuPercent, 2.5);
    EXPECT_EQ(folded.rssKB, 190000);
    EXPECT_FALSE(folded.customLabel);
}

TEST(CollapseWrappers, LeavesAmbiguousOrMissingChildrenAlone) {
    Listing twoChildren = npmListing;
    // With two candidate children, neither can stand for the wrapper, so npm, vite, vitest and
    // jest all keep their own rows.
    twoChildren.push_back(record(102, 100, 5, "??", 0, 1, "vitest"));
    EXPECT_EQ(ScanRules::enumerate(twoChildren).size(), 4u);  // two children
    // Dismissing 101 takes it out before folding. npm then has no child to absorb and shows under
    // its own command, beside jest.
    const auto dismissed = ScanRules::enumerate(npmListing, {.dismissedPIDs = {101}});
    ASSERT_EQ(dismissed.size(), 2u);  // only child dismissed
    EXPECT_EQ(dismissed[0].command, "npm run dev");

    // wrapper → wrapper → server: the outer absorbs the inner; the server stays separate.
    const Listing chain{record(200, 1, 0, "?", 1, 1, "/usr/bin/npm run dev"),
                        record(201, 200, 0, "?", 1, 1, "npx vite"),
                        record(202, 201, 0, "?", 1, 1, "node server.js")};
    // Folding must not repeat on its own result. 200 takes over "npx vite" from 201, and that
    // command is itself a wrapper's, yet the row does not go on to swallow 202.
    auto items = ScanRules::enumerate(chain);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].pid, 200);
    EXPECT_EQ(items[0].command, "npx vite");
    EXPECT_EQ(items[1].pid, 202);
}

TEST(CollapseWrappers, WrapperShapesAndTheServiceManagerFlag) {
    // The name has to match as a whole, which rules out npm-run-all and npmx, while a script such
    // as npm-cli.js under node counts. pnpm, yarn and bun depend on the subcommand: run, exec or
    // dlx starts something else and so wraps it, whereas "pnpm install" or "bun --hot index.ts"
    // does the work itself.
    const std::pair<const char*, bool> shapes[] = {
        {"npm", true},
        {"NPM run dev", true},
        {"/usr/bin/npx", true},
        {"node /usr/lib/node_modules/npm/bin/npm-cli.js run dev", true},
        {"node /x/npx-cli.js y", true},
        {"/usr/bin/npm-run-all", false},
        {"pnpm dev", false},
        {"npmx", false},
        {"pnpm run dev", true},
        {"node /usr/lib/node_modules/pnpm/bin/pnpm.cjs exec vite", true},
        {"pnpm dlx create-vite", true},
        {"pnpx vite", true},
        {"pnpm install", false},
        {"yarn run dev", true},
        {"yarn dlx vite", true},
        {"yarn install", false},
        {"bun run dev", true},
        {"bunx vite", true},
        {"bun --hot index.ts", false},
    };
    for (const auto& [command, expected] : shapes) {
        EXPECT_EQ(ScanRules::isWrapperCommand(command), expected) << command;
    }

    // Built by hand rather than through enumerate, so that the service manager flag and the label
    // can be set to combinations a listing would not yield directly.
    ProcessItem wrapper;
    wrapper.pid = 10;
    wrapper.ppid = 900;
    wrapper.command = "npm test";
    wrapper.kind = K::npm;
    wrapper.parentIsServiceManager = true;
    ProcessItem child;
    child.pid = 11;
    child.ppid = 10;
    child.command = "jest";
    child.kind = K::jest;
    // A label on the child that the folded row must not take over.
    child.customLabel = "x";
    auto folded = ScanRules::collapseWrappers({wrapper, child}, {});
    ASSERT_EQ(folded.size(), 1u);
    // Parent PID and service manager flag come from the wrapper, and they belong together: the
    // flag describes that very parent. The kind comes from the child.
    EXPECT_EQ(folded[0].ppid, 900);
    EXPECT_TRUE(folded[0].parentIsServiceManager);
    EXPECT_FALSE(folded[0].customLabel);
    EXPECT_EQ(folded[0].kind, K::jest);
}

TEST(Enumerate, FiltersRunAroundTheFolding) {
    // The folded row has the kind vite, so disabling npm removes nothing. This shows that disabled
    // kinds are filtered after folding; filtered before it, the wrapper would vanish and leave the
    // child as a bare row.
    EXPECT_EQ(ScanRules::enumerate(npmListing, {.disabledKinds = {K::npm}}).size(), 2u);
    // The reverse case: disabling vite removes the whole folded row, and the npm wrapper does not
    // reappear in its place.
    auto withoutVite = ScanRules::enumerate(npmListing, {.disabledKinds = {K::vite}});
    ASSERT_EQ(withoutVite.size(), 1u);
    EXPECT_EQ(withoutVite[0].kind, K::jest);

    // Ignored names, unlike disabled kinds, act before folding, and they match without regard to
    // case.
    auto ignored = ScanRules::enumerate(npmListing, {.plainIgnoreNames = {"VITE"}});
    ASSERT_EQ(ignored.size(), 2u);  // the child is hidden, so the wrapper stays unfolded
    EXPECT_EQ(ignored[0].command, "npm run dev");
    // An empty name hides nothing.
    EXPECT_EQ(ScanRules::enumerate(npmListing, {.plainIgnoreNames = {""}}).size(), 2u);
    EXPECT_EQ(ScanRules::enumerate(npmListing, {.plainIgnoreNames = {"nothing-like-it"}}).size(),
              2u);

    // Blank lines and junk in ps's listing are skipped; processes that are not candidates are
    // left out; order is kept.
    const Listing listed =
        ScanRules::parseListing("\n\ngarbage\n" + line(5, 1, "0", "?", "0", "0", "bash") + "\n" +
                                line(6, 1, "0", "?", "0", "0", "ollama serve") + "\n" +
                                line(4, 1, "0", "?", "0", "0", "cargo watch"));
    // bash is in the listing although it will get no row. Parsing drops only lines that are not
    // processes; choosing candidates is left to enumerate.
    EXPECT_EQ(listed, (Listing{record(5, 1, 0, "?", 0, 0, "bash"),
                               record(6, 1, 0, "?", 0, 0, "ollama serve"),
                               record(4, 1, 0, "?", 0, 0, "cargo watch")}));
    auto items = ScanRules::enumerate(listed);
    ASSERT_EQ(items.size(), 2u);
    // PID 6 before PID 4 proves that the rows follow the listing and are not sorted by PID.
    EXPECT_EQ(items[0].pid, 6);
    EXPECT_EQ(items[1].pid, 4);
}

TEST(ScopedIgnores, HideOnlyInsideTheirFolder) {
    // Sets just the PID and the command, the two fields that this filter's cases tell apart.
    auto make = [](Pid pid, std::string command) {
        ProcessItem item;
        item.pid = pid;
        item.command = std::move(command);
        return item;
    };
    const std::vector<ProcessItem> items{make(1, "node /r/.bin/vite"), make(2, "VITE dev"),
                                         make(3, "vite"), make(4, "vite"), make(5, "jest")};
    // PID 4 is left out on purpose, to stand for a process whose working directory could not be
    // found.
    std::unordered_map<Pid, ProcessCwd> cwds{
        {1, {"shop", "~/work/shop", std::nullopt}},
        {2, {"web", "~/work/shop/web", std::nullopt}},
        {3, {"shop-old", "~/work/shop-old", std::nullopt}},
        {5, {"shop", "~/work/shop", std::nullopt}},
    };
    // Followed through the rows: 1 is in the folder itself and 2 below it, so both go, and the
    // capitals in "VITE" do not save 2. 3 stays because shop-old merely begins with the same
    // letters. 5 stays although the second rule names jest, since a rule without a folder is not
    // this function's business.
    const std::vector<IgnoreRule> rules{{"vite", "~/work/shop/"}, {"jest", std::nullopt}};
    auto kept = ScanRules::applyScopedIgnores(items, cwds, rules);
    std::vector<Pid> pids;
    for (const auto& item : kept) pids.push_back(item.pid);
    // 4 has no known folder: it may be in ~/work/shop, so the rule naming it hides it.
    EXPECT_EQ(pids, (std::vector<Pid>{3, 5}));

    // The folderless rule on its own: all five rows stay.
    EXPECT_EQ(ScanRules::applyScopedIgnores(items, cwds, {{"jest", std::nullopt}}).size(), 5u);
    // No home directory is passed here, and the listed folders are written with "~". Four of five
    // rows stay, so the root folder does not sweep up every vite row in this call.
    EXPECT_EQ(ScanRules::applyScopedIgnores(items, cwds, {{"vite", "/"}}).size(), 4u);
    // A name that fits no command hides nothing, not even row 4 with its unknown folder: the name
    // must match before the folder is considered.
    EXPECT_EQ(ScanRules::applyScopedIgnores(items, cwds, {{"pytest", "/"}}).size(), 5u);
}

}  // namespace
}  // namespace vorlent

namespace vorlent {
namespace {

// MARK: real process trees

// A listed process, from a small tree description.
struct Proc {
    Pid pid;
    Pid ppid;
    std::string tty;
    double cpu;
    std::int64_t rss;
    std::string args;
    std::string program = {};  // the executable's base name; empty: unreadable
    bool ours = true;          // we may signal it
};

// Every process gets the same age, 3600 seconds, which is enough to count as old. In the tree
// tests youth therefore never raises a tier; terminal, parent, kind and ports decide.
Listing listingOf(const std::vector<Proc>& procs) {
    Listing listing;
    for (const auto& p : procs)
        listing.push_back(record(p.pid, p.ppid, 3600, p.tty, p.cpu, p.rss, p.args));
    return listing;
}

ScanRules::ScanContext contextOf(const std::vector<Proc>& procs) {
    ScanRules::ScanContext context;
    std::unordered_map<Pid, ScanRules::ProcessFacts> facts;
    // The path is made up from the base name, so "node" gives "/usr/bin/node", and an empty name
    // gives an empty path, which stands for an executable that cannot be read.
    for (const auto& p : procs)
        facts[p.pid] = {p.program, p.ours, p.program.empty() ? "" : "/usr/bin/" + p.program};
    // The map is captured by copy because the context outlives this function. The start time is
    // ignored, so these facts never report that a PID has been reused.
    context.facts =
        [facts](Pid pid,
                const std::optional<ProcStartTime>&) -> std::optional<ScanRules::ProcessFacts> {
        auto it = facts.find(pid);
        // A PID outside the description has no facts, just like a process that has gone.
        if (it == facts.end()) return std::nullopt;
        return it->second;
    };
    return context;
}

// One expected row: pid, kind, tier, member PIDs, CPU and memory.
struct Row {
    Pid pid;
    K kind;
    RiskTier tier;
    // The PIDs folded into the row, without the row's own PID.
    std::vector<Pid> members;
    // The totals over the row's own process and its members, not the top process alone.
    double cpu;
    std::int64_t rss;
};

// Each case runs the whole of enumerate with default options, so it checks together how session
// hosts are left out, shells looked through, wrappers folded and workers of one kind gathered. A
// failure in one case may come from any of these steps.
TEST(ProcessTrees, RowsOfRealTrees) {
    using T = RiskTier;
    struct Case {
        const char* name;
        // PIDs must be unique within a case, because the facts are keyed by PID, but they may
        // repeat between cases, as 60 and 61 do. The order matters, since the rows come out in the
        // order of the listing.
        std::vector<Proc> procs;
        // An empty list says that nothing in the case may be offered, which is the whole point of
        // the session host and desktop program cases.
        std::vector<Row> rows;
    };
    // In the npm case 40 absorbs the shell 41 and Vite 42: CPU 0.5 + 0.1 + 2.0 = 2.6, memory 40000
    // + 1000 + 150000 = 191000, and the terminal makes it high. In the cargo case 126 and 127 join
    // 125 on pts/1, though 127 fits no kind; 128 is on another terminal and stays out. Where the
    // top process is quiet but a member has a terminal, as with 105 and 106, an otherwise easy row
    // becomes moderate. Vite 112 under jest keeps its own row and is high, because its parent is
    // alive.
    const Case cases[] = {
        {"detached tmux keeps its session's command line but is no stray",
         {{10, 1, "?", 0.1, 3000, "tmux new-session -d -s t python3 -m pytest tests", "tmux"},
          {11, 10, "pts/4", 1.0, 9000, "python3 -m pytest tests", "python3.11"},
          {12, 10, "pts/5", 0, 100, "sleep 7777", "sleep"}},
         {{11, K::pytest, T::moderate, {}, 1.0, 9000}}},
        {"session hosts by executable, whatever argv[0] says",
         {{20, 1, "?", 0, 1, "SCREEN -dmS t pytest", "screen"},
          {21, 1, "?", 0, 1, "script -qfc npx vitest /dev/null", "script"},
          {22, 1, "?", 0, 1, "xterm -e npm run dev", "xterm"},
          {23, 1, "?", 0, 1, "sshd: me@pts/0 jest", "sshd"},
          {24, 1, "?", 0, 1, "sudo pytest", "sudo"}},
         {}},
        {"session hosts by argv[0] when the executable cannot be read",
         {{30, 1, "?", 0, 1, "/usr/bin/tmux new -d pytest"},
          {31, 1, "?", 0, 1, "-su -c pytest"},
          {33, 1, "?", 0, 1, "sshd: me@notty jest"},
          {32, 1, "?", 0, 1, "python -m pytest"}},
         {{32, K::pytest, T::easy, {}, 0, 1}}},
        {"npm run dev through dash: one Vite row carrying all three",
         {{40, 39, "pts/1", 0.5, 40000, "npm run dev", "node"},
          {41, 40, "pts/1", 0.1, 1000, "sh -c vite --port 5173", "dash"},
          {42, 41, "pts/1", 2.0, 150000, "node /r/node_modules/.bin/vite --port 5173", "node"}},
         {{40, K::vite, T::high, {41, 42}, 2.6, 191000}}},
        {"npx vitest through sh folds like a direct child, judged by the orphaned wrapper",
         {{50, 1, "?", 0.2, 50000, "npm exec vitest run", "node"},
          {51, 50, "?", 0, 900, "sh -c vitest run", "dash"},
          {52, 51, "?", 3.0, 90000, "node /r/node_modules/.bin/vitest run", "node"}},
         {{50, K::vitest, T::easy, {51, 52}, 3.2, 140900}}},
        {"an editor's npx MCP server after the editor has gone, and while it runs",
         {{55, 1, "?", 0, 1, "npm exec @modelcontextprotocol/server-filesystem /home/me", "node"},
          {56, 55, "?", 0, 1, "node /home/me/.npm/_npx/1/node_modules/.bin/mcp-server-fs", "node"},
          {57, 4000, "?", 0, 1, "npm exec @modelcontextprotocol/server-filesystem /home/me",
           "node"},
          {58, 57, "?", 0, 1, "node /home/me/.npm/_npx/1/node_modules/.bin/mcp-server-fs", "node"}},
         {{55, K::mcpServer, T::easy, {56}, 0, 2}, {57, K::mcpServer, T::moderate, {58}, 0, 2}}},
        {"a quiet wrapper whose child is on a terminal stays in review",
         {{59, 1, "?", 0, 1, "npx jest", "node"},
          {60, 59, "pts/2", 0, 1, "node /r/node_modules/.bin/jest", "node"}},
         {{59, K::jest, T::moderate, {60}, 0, 2}}},
        {"pnpm, yarn and bun run scripts fold like npm",
         {{61, 1, "?", 0, 1, "pnpm run dev", "node"},
          {62, 61, "?", 0, 1, "sh -c vite", "dash"},
          {63, 62, "?", 0, 1, "node /r/node_modules/.bin/vite", "node"},
          {64, 1, "?", 0, 1, "node /usr/lib/node_modules/yarn/bin/yarn.js run dev", "node"},
          {65, 64, "?", 0, 1, "/bin/sh -c nodemon server.js", "dash"},
          {66, 65, "?", 0, 1, "node /r/node_modules/.bin/nodemon server.js", "node"},
          {67, 1, "pts/1", 0, 1, "bun run dev", "bun"},
          {68, 67, "pts/1", 0, 1, "bunx vite", "bun"}},
         {{61, K::vite, T::moderate, {62, 63}, 0, 3},
          {64, K::nodemon, T::moderate, {65, 66}, 0, 3},
          {67, K::vite, T::high, {68}, 0, 2}}},
        {"a user's own bash -c is not a pytest of its own",
         {{60, 1, "?", 0, 100, "bash -c cd /r && python -m pytest -x", "bash"},
          {61, 60, "?", 1.0, 5000, "python -m pytest -x", "python3"}},
         {{61, K::pytest, T::moderate, {}, 1.0, 5000}}},
        {"busybox as sh, and shells with options before -c",
         {{70, 1, "?", 0, 1, "busybox sh -c pytest", "busybox"},
          {71, 1, "?", 0, 1, "sh", "busybox"},
          {72, 1, "?", 0, 1, "bash -lc jest", "bash"},
          {73, 1, "?", 0, 1, "/bin/zsh -o pipefail -c vitest", "zsh"}},
         {}},
        {"a chain of wrappers folds its first link only, shells looked through",
         {{80, 1, "?", 0, 1, "/usr/bin/npm run dev", "node"},
          {81, 80, "?", 0, 1, "sh -c npx vite", "dash"},
          {82, 81, "?", 0, 1, "npx vite", "node"},
          {83, 82, "?", 0, 1, "sh -c node server.js", "dash"},
          {84, 83, "?", 0, 1, "node server.js", "node"}},
         {{80, K::vite, T::moderate, {81, 82}, 0, 3}, {84, K::node, T::high, {}, 0, 1}}},
        {"vitest without npx: main process and workers are one row",
         {{90, 1, "?", 0.5, 80000, "node (vitest)", "node"},
          {91, 90, "?", 0.2, 40000, "node (vitest 1)", "node"},
          {92, 90, "?", 0.3, 40000, "node (vitest 2)", "node"},
          {93, 91, "?", 0, 100, "node (vitest 3)", "node"}},
         {{90, K::vitest, T::easy, {91, 92, 93}, 1.0, 160100}}},
        {"vitest's pool workers before they take their title",
         {{95, 1, "?", 0, 10, "node (vitest)", "node"},
          {96, 95, "?", 0, 10,
           "/usr/bin/node --conditions development /r/node_modules/tinypool/dist/entry/process.js",
           "node"}},
         {{95, K::vitest, T::easy, {96}, 0, 20}}},
        {"next dev and its next-server; the top process's tier",
         {{100, 1, "?", 1.0, 1000, "node /r/node_modules/.bin/next dev", "node"},
          {101, 100, "pts/2", 4.0, 2000, "next-server (v14.2.3)", "node"}},
         {{100, K::nextjs, T::moderate, {101}, 5.0, 3000}}},
        {"a worker on a terminal keeps a quiet runner's row in review",
         {{105, 1, "?", 0, 1, "python -m pytest -n 2", "python3"},
          {106, 105, "pts/3", 0, 1, "python -m pytest worker", "python3"}},
         {{105, K::pytest, T::moderate, {106}, 0, 2}}},
        {"jest workers join jest; different kinds below stay rows of their own",
         {{110, 1, "?", 0, 10, "node /r/node_modules/.bin/jest", "node"},
          {111, 110, "?", 0, 10, "node /r/node_modules/jest-worker/build/processChild.js jest",
           "node"},
          {112, 110, "?", 0, 10, "node /r/node_modules/.bin/vite", "node"}},
         {{110, K::jest, T::easy, {111}, 0, 20}, {112, K::vite, T::high, {}, 0, 10}}},
        {"a Node process of its own stays a row of its own",
         {{115, 1, "?", 0, 10, "node server.js", "node"},
          {116, 1, "?", 0, 10, "node /r/node_modules/.bin/vite", "node"}},
         {{115, K::node, T::high, {}, 0, 10}, {116, K::vite, T::moderate, {}, 0, 10}}},
        {"what cargo started is in the cargo row; what cargo run exec'd is cargo's",
         {{125, 1, "pts/1", 0, 1, "/home/u/.cargo/bin/cargo test", "cargo"},
          {126, 125, "pts/1", 0, 1, "/r/target/debug/deps/api-3f2a --nocapture", "api-3f2a"},
          {127, 125, "pts/1", 0, 1, "/r/build/out/api-it", "api-it"},
          {128, 125, "pts/2", 0, 1, "/r/build/out/shell", "shell"},
          {129, 1, "?", 0, 1, "target/debug/api --port 0", "api"}},
         {{125, K::cargo, T::high, {126, 127}, 0, 3}, {129, K::cargo, T::moderate, {}, 0, 1}}},
        {"runserver and its autoreloader, gunicorn's master and workers: one row each",
         {{130, 1, "?", 0, 1, "python3 manage.py runserver 127.0.0.1:0", "python3.11"},
          {131, 130, "?", 0, 1, "/usr/bin/python3 manage.py runserver 127.0.0.1:0", "python3.11"},
          {132, 1, "?", 0, 1, "/usr/bin/python3 /usr/bin/gunicorn -w 2 app:app", "python3.11"},
          {133, 132, "?", 0, 1, "/usr/bin/python3 /usr/bin/gunicorn -w 2 app:app", "python3.11"},
          {134, 132, "?", 0, 1, "/usr/bin/python3 /usr/bin/gunicorn -w 2 app:app", "python3.11"}},
         {{130, K::django, T::moderate, {131}, 0, 2},
          {132, K::gunicorn, T::moderate, {133, 134}, 0, 3}}},
        {"orphaned desktop programs holding files named like tools are no strays",
         {{135, 1, "?", 0, 1, "mousepad /home/me/notes/mcp-server-ideas.txt", "mousepad"},
          {136, 1, "?", 0, 1, "evince /home/me/Downloads/@modelcontextprotocol-spec.pdf", "evince"},
          {137, 1, "?", 0, 1,
           "/usr/lib/libreoffice/program/soffice.bin --writer "
           "/home/me/latest-playwright-report.odt",
           "soffice.bin"},
          {138, 1, "?", 0, 1, "gimp-2.10 /home/me/contest-playwright.png", "gimp-2.10"}},
         {}},
        {"other users' processes are not ours to end",
         {{120, 1, "?", 0, 1, "python -m pytest", "python3", false},
          {121, 1, "?", 0, 1, "python -m pytest", "python3", true}},
         {{121, K::pytest, T::easy, {}, 0, 1}}},
    };
    for (const auto& c : cases) {
        // Listing and context come from the same description, so no listed process lacks facts by
        // accident.
        auto items = ScanRules::enumerate(listingOf(c.procs), {}, contextOf(c.procs));
        // Fatal, because the loop below indexes c.rows by the position in items. It also ends the
        // test, so later cases do not run until this one passes.
        ASSERT_EQ(items.size(), c.rows.size()) << c.name;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            const auto& row = c.rows[i];
            EXPECT_EQ(item.pid, row.pid) << c.name;
            EXPECT_EQ(item.kind, row.kind) << c.name << " " << item.pid;
            EXPECT_EQ(item.riskTier, row.tier) << c.name << " " << item.pid;
            EXPECT_EQ(item.memberPIDs, row.members) << c.name << " " << item.pid;
            // Compared with a tolerance, since sums such as 0.5 + 0.1 + 2.0 need not give exactly
            // the double written as 2.6.
            EXPECT_NEAR(item.cpuPercent, row.cpu, 1e-9) << c.name << " " << item.pid;
            EXPECT_EQ(item.rssKB, row.rss) << c.name << " " << item.pid;
        }
    }
}

TEST(ProcessTrees, FoldedRowKeepsTheWrappersIdentityAndTheChildsCommand) {
    // The child is without a terminal here, so "pts/1" in the result can come only from the
    // wrapper's side.
    const std::vector<Proc> procs{
        {40, 39, "pts/1", 0.5, 40000, "npm run dev", "node"},
        {41, 40, "pts/1", 0.1, 1000, "sh -c vite --port 5173", "dash"},
        {42, 41, "?", 2.0, 150000, "node /r/node_modules/.bin/vite --port 5173", "node"}};
    auto listing = listingOf(procs);
    // Using the PID as the start time makes the value show its source: 40 in the folded row means
    // the wrapper's, 42 would mean the child's. It has to be the wrapper's, since the row carries
    // the wrapper's PID and the pair identifies one process.
    for (auto& r : listing) r.startTime = ProcStartTime{static_cast<std::uint64_t>(r.pid)};
    auto items = ScanRules::enumerate(listing, {}, contextOf(procs));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].ppid, 39);
    EXPECT_EQ(items[0].tty, "pts/1");
    EXPECT_EQ(items[0].startTime, (ProcStartTime{40}));
    EXPECT_EQ(items[0].command, "node /r/node_modules/.bin/vite --port 5173");
    // What the kill checks again is the wrapper's own: its executable and its own kind.
    EXPECT_EQ(items[0].kind, K::vite);
    EXPECT_EQ(items[0].executable, "/usr/bin/node");
    EXPECT_EQ(items[0].ownKind, K::npm);
}

TEST(ProcessTrees, UnreadableAndContainerProcesses) {
    // The two processes differ only in whether we may signal them. Without further facts 5 would
    // be dropped, as in the last case of the table above.
    std::vector<Proc> procs{{5, 1, "?", 0, 1, "python -m pytest", "python3", false},
                            {6, 1, "?", 0, 1, "python -m pytest", "python3", true}};
    auto context = contextOf(procs);
    // A container's main process is ended through Docker: it stays whoever runs it.
    context.containerPIDs = {5};
    auto items = ScanRules::enumerate(listingOf(procs), {}, context);
    ASSERT_EQ(items.size(), 2u);

    // A process whose facts cannot be read (gone, replaced, hidden) is not listed.
    context.facts =
        [](Pid pid, const std::optional<ProcStartTime>&) -> std::optional<ScanRules::ProcessFacts> {
        // 6 is ours and was listed a moment ago, so the missing facts alone must be what removes
        // it.
        if (pid == 6) return std::nullopt;
        return ScanRules::ProcessFacts{"python3", true};
    };
    items = ScanRules::enumerate(listingOf(procs), {}, context);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].pid, 5);
}

// An ignored or dismissed row is never read: its facts are not asked for.
TEST(ProcessTrees, IgnoredAndDismissedRowsAreNotRead) {
    const std::vector<Proc> procs{{5, 1, "?", 0, 1, "python -m pytest tests/a", "python3"},
                                  {6, 1, "?", 0, 1, "python -m pytest tests/b", "python3"},
                                  {7, 1, "?", 0, 1, "python -m pytest tests/c", "python3"}};
    auto context = contextOf(procs);
    // Records each PID whose facts are requested, in order.
    std::vector<Pid> asked;
    // The old callback is copied into the lambda before the assignment replaces it, so the wrapper
    // calls the original and not itself. The asked list is captured by reference and must outlive
    // the context's use.
    context.facts = [&asked, facts = context.facts](Pid pid,
                                                    const std::optional<ProcStartTime>& started) {
        asked.push_back(pid);
        return facts(pid, started);
    };
    // 6 is hidden by name, again without regard to case, and 7 by its PID.
    auto items = ScanRules::enumerate(
        listingOf(procs), {.plainIgnoreNames = {"TESTS/B"}, .dismissedPIDs = {7}}, context);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].pid, 5);
    // Besides leaving out 6 and 7, this demands that 5 is asked about exactly once.
    EXPECT_EQ(asked, std::vector<Pid>{5});
}

TEST(ProcessTrees, EveryListeningPortOfARowAndRegisteredOnesDecideTheTier) {
    const std::vector<Proc> procs{
        {90, 1, "?", 0, 1, "node (vitest)", "node"},
        {91, 90, "?", 0, 1, "node (vitest 1)", "node"},
        {95, 1, "?", 0, 1, "python -m pytest", "python3"},
    };
    auto context = contextOf(procs);
    // Holds the list from the latest lookup; the callback assigns it rather than appending.
    std::vector<Pid> asked;
    context.listeners = [&asked](const std::vector<Pid>& pids) {
        asked = pids;
        // 5173 belongs to 91, a worker folded into the row of 90. The test would miss its point if
        // the top process held the port, because then looking up the members would not matter.
        return std::map<Pid, std::set<std::int64_t>>{{91, {51204, 5173}}, {95, {9999}}};
    };
    context.registeredPorts = {5173};
    auto items = ScanRules::enumerate(listingOf(procs), {}, context);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(asked, (std::vector<Pid>{90, 91, 95}));  // the rows and their members only
    // The ports gathered from a member appear on the row itself, the unregistered 51204 included.
    EXPECT_EQ(items[0].listeningPorts, (std::set<std::int64_t>{5173, 51204}));
    EXPECT_EQ(items[0].riskTier, RiskTier::moderate);  // a worker serves a registered port
    EXPECT_EQ(items[1].listeningPorts, (std::set<std::int64_t>{9999}));
    EXPECT_EQ(items[1].riskTier, RiskTier::easy);  // an unregistered port changes nothing

    // Sockets that could not be read clear no row: every one stays in review.
    context.listeners =
        [](const std::vector<Pid>&) -> std::optional<std::map<Pid, std::set<std::int64_t>>> {
        return std::nullopt;
    };
    // An empty optional means that the lookup failed, which is different from a map without
    // entries. A row cannot be called easy while it might be serving a registered port, so 95 goes
    // from easy to moderate although nothing about the process has changed.
    items = ScanRules::enumerate(listingOf(procs), {}, context);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].riskTier, RiskTier::moderate);
    EXPECT_EQ(items[1].riskTier, RiskTier::moderate);
    EXPECT_TRUE(items[1].listeningPorts.empty());
}

TEST(ProcessTrees, ARegisteredPortOnAFoldedChildKeepsTheRowInReview) {
    const std::vector<Proc> procs{
        {55, 1, "?", 0, 1, "npm exec @modelcontextprotocol/server-everything", "node"},
        {56, 55, "?", 0, 1, "node /h/.npm/_npx/1/node_modules/.bin/mcp-server-everything", "node"}};
    // Both rounds use the same tree and the same registered port, 3001. Only the port that 56
    // listens on changes, 45000 or 3001, so the difference in tier can have no other cause.
    for (const bool registered : {false, true}) {
        auto context = contextOf(procs);
        context.registeredPorts = {3001};
        // Captures the loop variable by reference, which works because enumerate calls it within
        // the same round.
        context.listeners = [&](const std::vector<Pid>&) {
            return std::optional(std::map<Pid, std::set<std::int64_t>>{
                {56, {registered ? std::int64_t{3001} : std::int64_t{45000}}}});
        };
        auto items = ScanRules::enumerate(listingOf(procs), {}, context);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].riskTier, registered ? RiskTier::moderate : RiskTier::easy);
    }
}

TEST(ProcessTrees, ShellCommandStrings) {
    // The c may stand in a bundle such as "-lc" or "-ic", and a leading dash on the name, as in
    // "-bash", marks a login shell. "--" ends the options, so a later "-c" is an operand; in "bash
    // -o -c" the "-c" is the value of "-o"; and "sh -c" alone has no string to run. With busybox
    // the applet decides, so "busybox ls" is no shell.
    const std::pair<const char*, bool> shapes[] = {
        {"sh -c vite --port 5173", true},
        {"/bin/dash -c x", true},
        {"bash -lc x", true},
        {"-bash -c x", true},
        {"bash --norc -c x", true},
        {"sh -e -c x", true},
        {"bash -o pipefail -c x", true},
        {"zsh -ic x", true},
        {"ksh -c x", true},
        {"mksh -c x", true},
        {"fish -c x", true},
        {"busybox sh -c x", true},
        {"sh -c", false},  // no string
        {"sh script.sh", false},
        {"bash", false},
        {"bash -- -c x", false},
        {"bash -o -c", false},
        {"python -c x", false},
        {"busybox ls -c x", false},
        {"shx -c x", false},
        {"", false},
    };
    for (const auto& [command, expected] : shapes)
        EXPECT_EQ(ScanRules::isShellCommandString(command), expected) << command;
}

TEST(ProcessTrees, VitestTitles) {
    // Vitest replaces its command line with a title, so there is no script path to go by. The
    // title must come directly after "node" and hold exactly "vitest", with or without a worker
    // number; after a script name it is an ordinary argument, and the process stays plain node.
    EXPECT_EQ(ScanRules::detectKind("node (vitest)"), K::vitest);
    EXPECT_EQ(ScanRules::detectKind("node (vitest 12)"), K::vitest);
    EXPECT_EQ(ScanRules::detectKind("node (vitestx)"), K::node);
    EXPECT_EQ(ScanRules::detectKind("node server.js (vitest)"), K::node);
}

TEST(ScopedIgnores, FoldersCompareAbsoluteAndNormal) {
    ProcessItem item;
    item.pid = 1;
    item.command = "vite";
    // Stored in the short "~" form, so it can be compared with an absolute rule only when the home
    // directory passed to each call below is filled in.
    const std::unordered_map<Pid, ProcessCwd> cwds{{1, {"shop", "~/work/shop/web", std::nullopt}}};
    // Five spellings of one folder, /home/me/work/shop: absolute, with "~" and a trailing slash,
    // with doubled slashes and a "." part, with "..", and relative, which is taken from the home
    // directory. The process sits one level below, in web, so each must hide it.
    for (const char* folder : {"/home/me/work/shop", "~/work/shop/", "~//work/./shop",
                               "/home/me/work/x/../shop", "work/shop"}) {
        EXPECT_TRUE(
            ScanRules::applyScopedIgnores({item}, cwds, {{"vite", folder}}, "/home/me").empty())
            << folder;
    }
    // Comparison goes by whole path parts: "~/work/sho" is a prefix of the text but names another
    // folder. The same path under another home directory does not match either.
    for (const char* folder : {"/home/me/work/shop-old", "/home/other/work/shop", "~/work/sho"}) {
        EXPECT_EQ(
            ScanRules::applyScopedIgnores({item}, cwds, {{"vite", folder}}, "/home/me").size(), 1u)
            << folder;
    }
}

}  // namespace
}  // namespace vorlent
