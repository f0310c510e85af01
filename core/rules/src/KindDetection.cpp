// Which built-in kind a command line is, and whether it is a package-manager wrapper.
//
// A kind is recognised from the program and what it runs: argv[0], the script or module an
// interpreter runs, the package a runner fetches, the first plain word after it (a subcommand)
// and the tool's own options. The other arguments are files, and a file named
// "mcp-server-ideas.txt" open in an editor says nothing about the editor.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "vorlent/ScanRules.h"
#include "vorlent/Text.h"

namespace vorlent::ScanRules {
namespace {

bool startsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}
bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) {
    return s.find(p) != std::string_view::npos;
}
bool isSeparator(char c) {
    return c == ' ' || c == '\t';
}

// The token stands at the start of the text or after "/", "." or " ", and is followed by a
// space or the end (after "." also by another ".").
bool hasTokenBoundary(std::string_view line, std::string_view token) {
    if (token.empty()) return false;
    for (auto pos = line.find(token); pos != std::string_view::npos;
         pos = line.find(token, pos + 1)) {
        const auto after = pos + token.size();
        const bool atEnd = after == line.size();
        const char next = atEnd ? '\0' : line[after];
        if (pos == 0) {
            if (atEnd || next == ' ') return true;
            continue;
        }
        switch (line[pos - 1]) {
            case '/':
            case ' ':
                if (atEnd || next == ' ') return true;
                break;
            case '.':
                if (atEnd || next == '.') return true;
                break;
            default:
                break;
        }
    }
    return false;
}

// Word-shaped wrapper name: "npm …", "npm", "…/npm …", "…/npm".
bool namesTool(std::string_view lower, std::string_view tool) {
    if (lower == tool) return true;
    if (lower.size() > tool.size() && startsWith(lower, tool) && lower[tool.size()] == ' ') {
        return true;
    }
    for (auto pos = lower.find(tool); pos != std::string_view::npos;
         pos = lower.find(tool, pos + 1)) {
        if (pos == 0 || lower[pos - 1] != '/') continue;
        const auto after = pos + tool.size();
        if (after == lower.size() || lower[after] == ' ') return true;
    }
    return false;
}

std::string_view baseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A script's base name as the tool calls itself: "npm-cli.js" is npm, "yarn.js" is yarn.
std::string_view toolName(std::string_view path) {
    std::string_view name = baseName(path);
    for (std::string_view ext : {".js", ".cjs", ".mjs", ".py"}) {
        if (name.size() > ext.size() && endsWith(name, ext)) {
            name.remove_suffix(ext.size());
            break;
        }
    }
    if (name == "npm-cli") return "npm";
    if (name == "npx-cli") return "npx";
    return name;
}

// A package as a runner names it, without its version: "@playwright/mcp@latest" is
// "@playwright/mcp", "vite@5" is "vite".
std::string_view packageName(std::string_view word) {
    const auto at = word.find('@', 1);
    return at == std::string_view::npos ? word : word.substr(0, at);
}

bool isPython(std::string_view program) {
    std::string_view rest;
    if (startsWith(program, "python"))
        rest = program.substr(6);
    else if (startsWith(program, "pypy"))
        rest = program.substr(4);
    else
        return false;
    for (char c : rest)
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    return true;
}

bool isNode(std::string_view program) {
    return program == "node" || program == "nodejs";
}

// An interpreter runs its first plain argument (or its -m module); what it runs is the tool.
bool isInterpreter(std::string_view program) {
    return isNode(program) || isPython(program) || program == "ruby";
}

// Interpreter options whose value is the next word ("node -r ts-node/register app.js").
bool takesValue(std::string_view program, std::string_view option) {
    if (option.find('=') != std::string_view::npos) return false;
    if (isNode(program)) {
        static constexpr std::string_view options[] = {
            "-r",           "--require",    "--import", "--loader",       "--experimental-loader",
            "-c",           "--conditions", "--title",  "--inspect-port", "--env-file",
            "--input-type", "--watch-path"};
        for (auto o : options)
            if (o == option) return true;
        return false;
    }
    if (isPython(program))
        return option == "-W" || option == "-X" || option == "-w" || option == "-x";
    return option == "-I" || option == "-r" || option == "-i";  // ruby
}

// Runners that fetch or find a package and run it: the package is the tool.
bool isPackageRunner(std::string_view tool, std::string_view sub) {
    if (tool == "npx" || tool == "pnpx" || tool == "bunx" || tool == "uvx") return true;
    if (tool == "npm") return sub == "exec" || sub == "x";
    if (tool == "pnpm") return sub == "exec" || sub == "dlx";
    if (tool == "yarn") return sub == "dlx" || sub == "exec";
    if (tool == "bun") return sub == "x";
    if (tool == "uv" || tool == "poetry" || tool == "pipx" || tool == "pdm") return sub == "run";
    return false;
}

bool runnerTakesValue(std::string_view option) {
    return option == "-p" || option == "--package" || option == "--from" || option == "--with";
}

std::string_view installedPackage(std::string_view subject) {
    std::string_view rest;
    for (std::string_view folder :
         {std::string_view("node_modules/"), std::string_view("share/nodejs/")}) {
        const auto at = subject.rfind(folder);
        if (at != std::string_view::npos) {
            rest = subject.substr(at + folder.size());
            break;
        }
    }
    if (rest.empty()) return {};
    if (startsWith(rest, ".bin/")) return rest.substr(5, rest.find('/', 5) - 5);
    auto end = rest.find('/');
    if (!rest.empty() && rest.front() == '@' && end != std::string_view::npos)
        end = rest.find('/', end + 1);
    return rest.substr(0, end);
}

// Options whose value names the program's own state rather than a file it opens: a browser's
// profile folder.
constexpr std::string_view profileOptions[] = {"--user-data-dir", "--profile", "-profile"};

// The characters a text holds, folded into 64 bits: a needle with a character its text lacks
// cannot match, and most of a listing is no tool at all, so most tests end with one AND.
constexpr std::uint64_t charsOf(std::string_view text) {
    std::uint64_t mask = 0;
    for (char c : text) mask |= std::uint64_t{1} << (static_cast<unsigned char>(c) & 63);
    return mask;
}

constexpr std::size_t maxWords = 48;
constexpr std::size_t maxOptions = 16;

// A word's place in the line: trivially constructed, so arrays of them cost nothing to make.
struct Span {
    std::uint32_t at;
    std::uint32_t size;
};
Span spanIn(std::string_view line, std::string_view word) {
    return {static_cast<std::uint32_t>(word.data() - line.data()),
            static_cast<std::uint32_t>(word.size())};
}

// Where a rule looks: the whole line, argv[0], the text before the first option, the
// subject, the tool's own name, the installed package, the subcommand, any option, any word.
enum class Part {
    none,
    line,
    argv0,
    beforeOptions,
    subject,
    tool,
    package,
    sub,
    option,
    word,
    profile,
};
constexpr std::size_t partCount = 11;

// The parts of a lower-cased command line that say what runs.
struct Invocation {
    std::string_view line;
    std::string_view argv0;
    // The text before the first option: a program path that holds spaces, as macOS-style
    // bundles and some Linux installs have.
    std::string_view beforeOptions;
    // What runs: argv[0], an interpreter's script or module, a runner's package.
    std::string_view subject;
    // The program by its own name, before a runner is looked through: "npm" for
    // "node /usr/bin/npm exec vite".
    std::string_view tool;
    // The package whose installed file the subject is: "nodemon" for
    // ".../node_modules/nodemon/bin/nodemon.js", "tsx" for ".../node_modules/.bin/tsx",
    // "@storybook/cli" for a scoped one; empty outside an installation folder.
    std::string_view package;
    // The first plain word after the subject (a subcommand: "run", "test", "runserver") and
    // whether anything follows it.
    std::string_view sub;
    bool afterSub = false;
    // The word right after the program, before a runner's package took the subject's place:
    // "run" in "pnpm run dev", "exec" in "npm exec vite".
    std::string_view verb;
    // Where in the line each is. Left uninitialised: only the first optionCount (wordCount)
    // are set and read.
    Span options[maxOptions];
    std::size_t optionCount = 0;
    // Plain words after the subject that are no paths: a tool's subcommands and their words
    // ("flask --app hello run").
    Span words[maxOptions];
    std::size_t wordCount = 0;
    // A browser's profile folder (the value of --user-data-dir, --profile, -profile).
    std::string_view profile;
    // charsOf each part (of all options, of all words), for the quick test; every character
    // for the parts that are not folded.
    std::uint64_t chars[partCount] = {
        ~std::uint64_t{0}, ~std::uint64_t{0}, 0, ~std::uint64_t{0}, 0, 0, 0, 0, 0, 0};
    std::uint64_t& charsOfPart(Part part) { return chars[static_cast<std::size_t>(part)]; }
    std::string_view text(Span span) const { return line.substr(span.at, span.size); }
};

// The words of a command line, split where the listing joined argv with spaces. Only the
// first count are set: a scan splits every line of the listing, so nothing else is cleared.
struct Words {
    std::string_view line;
    Span spans[maxWords];
    std::size_t count = 0;

    explicit Words(std::string_view text) : line(text) {
        for (std::size_t pos = 0; count < maxWords;) {
            while (pos < line.size() && isSeparator(line[pos])) ++pos;
            if (pos >= line.size()) break;
            std::size_t end = pos;
            while (end < line.size() && !isSeparator(line[end])) ++end;
            spans[count++] = {static_cast<std::uint32_t>(pos),
                              static_cast<std::uint32_t>(end - pos)};
            pos = end;
        }
    }
    std::string_view operator[](std::size_t i) const {
        return line.substr(spans[i].at, spans[i].size);
    }
};

Invocation parse(std::string_view line) {
    const Words w(line.substr(0, std::numeric_limits<std::uint32_t>::max()));
    const std::size_t n = w.count;
    Invocation inv;
    inv.line = line;
    if (n == 0) return inv;
    inv.argv0 = w[0];
    inv.charsOfPart(Part::argv0) = charsOf(inv.argv0);
    const auto firstOption = line.find(" -");
    inv.beforeOptions = line.substr(0, firstOption);

    const std::string_view program = baseName(w[0]);
    std::size_t i = 1;
    if (isInterpreter(program)) {
        while (i < n && w[i].size() > 1 && w[i].front() == '-') {
            const std::string_view option = w[i];
            if (option == "--") {
                ++i;
                break;
            }
            if (isPython(program) && startsWith(option, "-m")) {
                // The module runs: "python -m pytest", "python3 -mhttp.server".
                if (option.size() > 2) {
                    inv.subject = option.substr(2);
                    ++i;
                } else if (i + 1 < n) {
                    inv.subject = w[i + 1];
                    i += 2;
                } else {
                    ++i;
                }
                break;
            }
            // Inline code: no script, so nothing but the interpreter itself to go by.
            if (option == "-c" && isPython(program)) return inv;
            if (option == "-e" || option == "-p" || option == "--eval" || option == "--print")
                return inv;
            i += takesValue(program, option) ? 2 : 1;
        }
        if (inv.subject.empty()) {
            if (i >= n) return inv;
            inv.subject = w[i++];
        }
        inv.tool = toolName(inv.subject);
    } else {
        inv.subject = w[0];
        inv.tool = toolName(w[0]);
    }

    // The runner's own subcommand, then its package.
    inv.verb = i < n ? w[i] : std::string_view{};
    if (isPackageRunner(inv.tool, inv.verb)) {
        std::size_t j =
            inv.tool == "npx" || inv.tool == "pnpx" || inv.tool == "bunx" || inv.tool == "uvx"
                ? i
                : i + 1;
        while (j < n && w[j].size() > 1 && w[j].front() == '-') {
            if (w[j] == "--") {
                ++j;
                break;
            }
            j += runnerTakesValue(w[j]) ? 2 : 1;
        }
        if (j < n) {
            inv.subject = packageName(w[j]);
            i = j + 1;
        }
    }

    inv.package = installedPackage(inv.subject);
    inv.charsOfPart(Part::subject) = charsOf(inv.subject);
    inv.charsOfPart(Part::tool) = charsOf(inv.tool);
    inv.charsOfPart(Part::package) = charsOf(inv.package);
    for (; i < n; ++i) {
        const std::string_view word = w[i];
        if (word.size() > 1 && word.front() == '-') {
            if (inv.optionCount < maxOptions) inv.options[inv.optionCount++] = spanIn(line, word);
            inv.charsOfPart(Part::option) |= charsOf(word);
            for (std::string_view option : profileOptions) {
                if (!startsWith(word, option)) continue;
                if (word.size() == option.size() && i + 1 < n)
                    inv.profile = w[++i];
                else if (word.size() > option.size() && word[option.size()] == '=')
                    inv.profile = word.substr(option.size() + 1);
                inv.charsOfPart(Part::profile) = charsOf(inv.profile);
                break;
            }
            continue;
        }
        if (inv.sub.empty()) {
            inv.sub = word;
            inv.afterSub = i + 1 < n;
            inv.charsOfPart(Part::sub) = charsOf(word);
        }
        if (!contains(word, "/") && inv.wordCount < maxOptions) {
            inv.words[inv.wordCount++] = spanIn(line, word);
            inv.charsOfPart(Part::word) |= charsOf(word);
        }
    }
    return inv;
}

// MARK: the kind table

enum class Test { contains, token, equals, prefix, leads };

struct Condition {
    constexpr Condition() = default;
    constexpr Condition(Part p, Test t, std::string_view s)
        : part(p), test(t), text(s), chars(charsOf(s)) {}
    Part part = Part::none;
    Test test = Test::contains;
    std::string_view text = {};
    std::uint64_t chars = 0;
};

struct KindRule {
    ProcessKind kind;
    Condition first;
    Condition also = {};
};

using K = ProcessKind;
using P = Part;
using T = Test;

// The first rule that holds decides, so the order is part of the behaviour: the MCP rules come
// before the test runners (an MCP server under a "test" folder is an MCP server), the test
// runners before the servers ("npx vitest" is vitest), and the package managers and plain
// runtimes last (a Node process that runs a known tool is that tool).
constexpr KindRule kindRules[] = {
    // The browser the Playwright MCP server drives has its profile in the server's cache:
    // "ms-playwright/mcp-chrome-profile" or "ms-playwright/mcp-chrome-<hash>" below it.
    {K::chromeHelper,
     {P::profile, T::contains, "ms-playwright-mcp"},
     {P::beforeOptions, T::contains, "chrome"}},
    {K::chromeHelper,
     {P::profile, T::contains, "ms-playwright-mcp"},
     {P::beforeOptions, T::contains, "chromium"}},
    {K::chromeHelper,
     {P::profile, T::contains, "ms-playwright/mcp-"},
     {P::beforeOptions, T::contains, "chrome"}},
    {K::chromeHelper,
     {P::profile, T::contains, "ms-playwright/mcp-"},
     {P::beforeOptions, T::contains, "chromium"}},
    {K::playwrightMCP, {P::subject, T::contains, "@playwright/mcp"}},
    {K::playwrightMCP, {P::subject, T::contains, "playwright-mcp"}},
    {K::playwrightMCP, {P::subject, T::contains, "mcp-server-playwright"}},
    {K::playwrightMCP, {P::profile, T::contains, "ms-playwright-mcp"}},
    {K::playwrightMCP, {P::profile, T::contains, "ms-playwright/mcp-"}},
    {K::mcpServer, {P::subject, T::contains, "@modelcontextprotocol"}},
    {K::mcpServer, {P::subject, T::contains, "mcp-server-"}},
    {K::playwrightTest, {P::subject, T::contains, "playwright"}, {P::subject, T::contains, "test"}},
    {K::playwrightTest, {P::subject, T::contains, "playwright"}, {P::sub, T::equals, "test"}},
    // Test runners.
    {K::pytest, {P::subject, T::token, "pytest"}},
    {K::pytest, {P::subject, T::token, "pytest-3"}},
    {K::pytest, {P::subject, T::token, "py.test"}},
    {K::mocha, {P::subject, T::token, "mocha"}},
    {K::mocha, {P::subject, T::token, "_mocha"}},
    {K::mocha, {P::package, T::equals, "mocha"}},
    {K::vitest, {P::subject, T::token, "vitest"}},
    // vitest retitles its processes "node (vitest)" and its workers "node (vitest 3)".
    {K::vitest, {P::line, T::prefix, "node (vitest)"}},
    {K::vitest, {P::line, T::prefix, "node (vitest "}},
    {K::viteNode, {P::subject, T::token, "vite-node"}},
    {K::viteNode, {P::package, T::equals, "vite-node"}},
    {K::vite, {P::subject, T::token, "vite"}},
    {K::jest, {P::subject, T::token, "jest"}},
    // Servers, watchers and build tools.
    {K::uvicorn, {P::subject, T::token, "uvicorn"}},
    {K::docker, {P::subject, T::token, "docker"}},
    {K::nextjs, {P::subject, T::token, "next"}},
    {K::nextjs, {P::subject, T::contains, "next-server"}},
    {K::nuxt, {P::subject, T::token, "nuxt"}},
    {K::nuxt, {P::subject, T::token, "nuxi"}},
    {K::nuxt, {P::package, T::equals, "nuxt"}},
    {K::nuxt, {P::package, T::equals, "nuxi"}},
    {K::astro, {P::subject, T::token, "astro"}},
    {K::cargo, {P::subject, T::token, "cargo"}},
    // On Linux `cargo run` execs what it built: a program run from a cargo target folder.
    {K::cargo, {P::subject, T::contains, "target/debug/"}},
    {K::cargo, {P::subject, T::contains, "target/release/"}},
    {K::goRun, {P::tool, T::equals, "go"}, {P::sub, T::leads, "run"}},
    {K::llmServer, {P::subject, T::token, "ollama"}},
    {K::llmServer, {P::subject, T::contains, "llama-server"}},
    {K::llmServer, {P::subject, T::contains, "llama-cli"}},
    {K::llmServer, {P::subject, T::contains, "ollama_llama_server"}},
    {K::electron, {P::subject, T::contains, "node_modules/electron"}},
    {K::electron, {P::subject, T::contains, "node_modules/.bin/electron"}},
    {K::parcel, {P::subject, T::token, "parcel"}},
    {K::parcel, {P::package, T::equals, "parcel"}},
    {K::storybook, {P::subject, T::token, "storybook"}},
    {K::storybook, {P::subject, T::token, "start-storybook"}},
    {K::storybook, {P::package, T::equals, "storybook"}},
    {K::storybook, {P::package, T::equals, "@storybook/cli"}},
    // webpack and http-server retitle themselves to their bare names.
    {K::webpack, {P::subject, T::token, "webpack"}},
    {K::webpack, {P::subject, T::token, "webpack-dev-server"}},
    {K::webpack, {P::package, T::equals, "webpack"}},
    {K::webpack, {P::package, T::equals, "webpack-cli"}},
    {K::webpack, {P::package, T::equals, "webpack-dev-server"}},
    // esbuild's long-lived "--service" helper of other tools is not one of its own.
    {K::esbuild, {P::subject, T::token, "esbuild"}, {P::option, T::prefix, "--serve"}},
    {K::esbuild, {P::subject, T::token, "esbuild"}, {P::option, T::prefix, "--watch"}},
    {K::turbo, {P::subject, T::token, "turbo"}},
    {K::nx, {P::subject, T::token, "nx"}},
    {K::nx, {P::package, T::equals, "nx"}},
    {K::nodemon, {P::subject, T::token, "nodemon"}},
    {K::nodemon, {P::package, T::equals, "nodemon"}},
    {K::tsx, {P::subject, T::token, "tsx"}, {P::sub, T::equals, "watch"}},
    {K::tsx, {P::subject, T::token, "tsx"}, {P::option, T::equals, "--watch"}},
    {K::tsx, {P::package, T::equals, "tsx"}, {P::sub, T::equals, "watch"}},
    {K::tscWatch, {P::subject, T::token, "tsc"}, {P::option, T::equals, "--watch"}},
    {K::tscWatch, {P::subject, T::token, "tsc"}, {P::option, T::equals, "-w"}},
    {K::httpServer, {P::subject, T::token, "http-server"}},
    {K::httpServer, {P::package, T::equals, "http-server"}},
    // runserver's autoreloader child runs the same command line: both are one row.
    {K::django, {P::subject, T::token, "manage.py"}, {P::word, T::equals, "runserver"}},
    {K::django, {P::subject, T::token, "django-admin"}, {P::word, T::equals, "runserver"}},
    {K::flask, {P::subject, T::token, "flask"}, {P::word, T::equals, "run"}},
    {K::gunicorn, {P::subject, T::token, "gunicorn"}},
    // With setproctitle, gunicorn names its processes "gunicorn: master [app:app]".
    {K::gunicorn, {P::subject, T::equals, "gunicorn:"}},
    {K::jupyter, {P::subject, T::token, "jupyter-lab"}},
    {K::jupyter, {P::subject, T::token, "jupyter-notebook"}},
    {K::jupyter, {P::subject, T::token, "jupyter-server"}},
    {K::jupyter, {P::subject, T::equals, "jupyterlab"}},
    {K::jupyter, {P::subject, T::equals, "notebook"}},
    {K::jupyter, {P::subject, T::token, "jupyter"}, {P::sub, T::equals, "lab"}},
    {K::jupyter, {P::subject, T::token, "jupyter"}, {P::sub, T::equals, "notebook"}},
    {K::jupyter, {P::subject, T::token, "jupyter"}, {P::sub, T::equals, "server"}},
    {K::pythonHTTPServer, {P::subject, T::equals, "http.server"}},
    {K::pythonHTTPServer, {P::subject, T::equals, "simplehttpserver"}},
    {K::rails, {P::subject, T::token, "rails"}, {P::sub, T::equals, "server"}},
    {K::rails, {P::subject, T::token, "rails"}, {P::sub, T::equals, "s"}},
    {K::rails, {P::subject, T::token, "puma"}},
    // Package managers and runtimes.
    {K::npm, {P::tool, T::equals, "npm"}},
    {K::npm, {P::tool, T::equals, "npx"}},
    {K::pnpm, {P::tool, T::equals, "pnpm"}},
    {K::pnpm, {P::tool, T::equals, "pnpx"}},
    {K::yarn, {P::tool, T::equals, "yarn"}},
    {K::yarn, {P::tool, T::equals, "yarnpkg"}},
    {K::bun, {P::tool, T::equals, "bun"}},
    {K::bun, {P::tool, T::equals, "bunx"}},
    {K::node, {P::argv0, T::token, "node"}},
};

bool test(Test how, std::string_view text, std::string_view needle, bool afterSub) {
    switch (how) {
        case Test::contains:
            return contains(text, needle);
        case Test::token:
            return hasTokenBoundary(text, needle);
        case Test::equals:
            return text == needle;
        case Test::prefix:
            return startsWith(text, needle);
        case Test::leads:
            return text == needle && afterSub;
    }
    return false;
}

// Whether the part can hold the condition's text at all.
bool mayHold(const Condition& c, const Invocation& inv) {
    return (c.chars & ~inv.chars[static_cast<std::size_t>(c.part)]) == 0;
}

bool holds(const Condition& c, const Invocation& inv) {
    if (!mayHold(c, inv)) return false;  // again for the second condition
    switch (c.part) {
        case Part::none:
            return true;
        case Part::line:
            return test(c.test, inv.line, c.text, inv.afterSub);
        case Part::argv0:
            return test(c.test, inv.argv0, c.text, inv.afterSub);
        case Part::beforeOptions:
            return test(c.test, inv.beforeOptions, c.text, inv.afterSub);
        case Part::subject:
            return test(c.test, inv.subject, c.text, inv.afterSub);
        case Part::tool:
            return test(c.test, inv.tool, c.text, inv.afterSub);
        case Part::package:
            return test(c.test, inv.package, c.text, inv.afterSub);
        case Part::sub:
            return test(c.test, inv.sub, c.text, inv.afterSub);
        case Part::option:
            for (std::size_t i = 0; i < inv.optionCount; ++i)
                if (test(c.test, inv.text(inv.options[i]), c.text, inv.afterSub)) return true;
            return false;
        case Part::profile:
            return test(c.test, inv.profile, c.text, inv.afterSub);
        case Part::word:
            for (std::size_t i = 0; i < inv.wordCount; ++i)
                if (test(c.test, inv.text(inv.words[i]), c.text, inv.afterSub)) return true;
            return false;
    }
    return false;
}

}  // namespace

std::optional<ProcessKind> detectKind(std::string_view command) {
    const std::string lowered = Text::lowercased(command);
    const Invocation inv = parse(lowered);
    for (const auto& rule : kindRules) {
        if (!mayHold(rule.first, inv)) continue;
        if (holds(rule.first, inv) && holds(rule.also, inv)) return rule.kind;
    }
    return std::nullopt;
}

bool hasDevModeFlag(std::string_view command) {
    const std::string lowered = Text::lowercased(command);
    const std::string_view l = lowered;
    if (contains(l, "node_env=development") || contains(l, "node_env development")) return true;
    for (std::string_view flag : {"--watch", "--dev", "--hot", "--reload"}) {
        if (hasTokenBoundary(l, flag)) return true;
    }
    return false;
}

bool isWrapperCommand(std::string_view command) {
    const std::string lowered = Text::lowercased(command);
    const std::string_view l = lowered;
    if (namesTool(l, "npm") || namesTool(l, "npx") || contains(l, "npm-cli.js") ||
        contains(l, "npx-cli.js"))
        return true;
    // The other package managers fold when they run a script or a package.
    const Invocation inv = parse(l);
    const std::string_view tool = inv.tool;
    const std::string_view verb = inv.verb;
    if (tool == "pnpx" || tool == "bunx") return true;
    if (tool == "pnpm") return verb == "run" || verb == "exec" || verb == "dlx";
    if (tool == "yarn") return verb == "run" || verb == "dlx";
    if (tool == "bun") return verb == "run" || verb == "x";
    return false;
}

}  // namespace vorlent::ScanRules
