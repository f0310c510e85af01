/*
 * Keeps one constant row per process kind and answers from it the stored name, the label and the
 * family; it also derives the texts a process item shows. Lookups by kind index the table
 * directly, which holds because a compile-time check ties the row order to the enumeration, while
 * the lookup by stored name scans the rows. An item's label falls back on this table, but its
 * short path comes from the command line alone.
 */
#include "vorlent/ProcessItem.h"

#include "vorlent/Text.h"

namespace vorlent {
namespace {

// The views point at string literals, so those handed out by the lookups below stay valid for the
// whole run.
struct KindInfo {
    ProcessKind kind;
    std::string_view raw;  // stored in the settings and the clean log: never renamed
    std::string_view label;
    KindFamily family;
};

using F = KindFamily;
// Rows follow the enumerators' order. A row in the wrong place, or one left out and so zero-filled
// at the end, stops the build at the check below.
constexpr std::array<KindInfo, ProcessKinds::count> kindTable{{
    {ProcessKind::docker, "docker", "Docker", F::runtime},
    {ProcessKind::uvicorn, "uvicorn", "uvicorn", F::runtime},
    {ProcessKind::npm, "npm", "npm", F::server},
    {ProcessKind::pytest, "pytest", "pytest", F::runner},
    {ProcessKind::vitest, "vitest", "vitest", F::runner},
    {ProcessKind::vite, "vite", "Vite", F::server},
    {ProcessKind::jest, "jest", "Jest", F::runner},
    {ProcessKind::playwrightTest, "playwrightTest", "Playwright test", F::runner},
    {ProcessKind::playwrightMCP, "playwrightMCP", "playwright-mcp", F::runner},
    {ProcessKind::chromeHelper, "chromeHelper", "Chrome (playwright-mcp)", F::runner},
    {ProcessKind::bun, "bun", "Bun", F::server},
    {ProcessKind::node, "node", "Node", F::runtime},
    {ProcessKind::nextjs, "nextjs", "Next.js", F::server},
    {ProcessKind::astro, "astro", "Astro", F::server},
    {ProcessKind::cargo, "cargo", "cargo", F::server},
    {ProcessKind::goRun, "goRun", "go run", F::server},
    {ProcessKind::electron, "electron", "Electron (dev)", F::server},
    {ProcessKind::llmServer, "llmServer", "LLM server", F::runtime},
    {ProcessKind::mcpServer, "mcpServer", "MCP server", F::runner},
    {ProcessKind::mocha, "mocha", "Mocha", F::runner},
    {ProcessKind::nuxt, "nuxt", "Nuxt", F::server},
    {ProcessKind::parcel, "parcel", "Parcel", F::server},
    {ProcessKind::storybook, "storybook", "Storybook", F::server},
    {ProcessKind::webpack, "webpack", "webpack", F::server},
    {ProcessKind::esbuild, "esbuild", "esbuild", F::server},
    {ProcessKind::turbo, "turbo", "Turbo", F::server},
    {ProcessKind::nx, "nx", "Nx", F::server},
    {ProcessKind::nodemon, "nodemon", "nodemon", F::server},
    {ProcessKind::tsx, "tsx", "tsx watch", F::server},
    {ProcessKind::tscWatch, "tscWatch", "tsc --watch", F::server},
    {ProcessKind::viteNode, "viteNode", "vite-node", F::server},
    {ProcessKind::httpServer, "httpServer", "http-server", F::server},
    {ProcessKind::django, "django", "Django", F::server},
    {ProcessKind::flask, "flask", "Flask", F::server},
    {ProcessKind::gunicorn, "gunicorn", "gunicorn", F::server},
    {ProcessKind::jupyter, "jupyter", "Jupyter", F::server},
    {ProcessKind::pythonHTTPServer, "pythonHTTPServer", "Python http.server", F::server},
    {ProcessKind::rails, "rails", "Rails", F::server},
    {ProcessKind::pnpm, "pnpm", "pnpm", F::server},
    {ProcessKind::yarn, "yarn", "Yarn", F::server},
    {ProcessKind::custom, "custom", "Custom rules", F::custom},
}};

// The table is indexed by the enumeration's value.
static_assert([] {
    for (std::size_t i = 0; i < kindTable.size(); ++i)
        if (static_cast<std::size_t>(kindTable[i].kind) != i) return false;
    // With the loop above, this pins custom to the value count - 1, the last row.
    return kindTable.back().kind == ProcessKind::custom;
}());

constexpr std::array<ProcessKind, ProcessKinds::count> allKinds = [] {
    std::array<ProcessKind, ProcessKinds::count> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = kindTable[i].kind;
    return out;
}();

const KindInfo& info(ProcessKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    // A value outside the table, such as one cast from an integer, gets the Node row instead of
    // reading past the end.
    return kindTable[index < kindTable.size() ? index
                                              : static_cast<std::size_t>(ProcessKind::node)];
}

}  // namespace

namespace ProcessKinds {

const std::array<ProcessKind, count>& allCases() {
    return allKinds;
}

std::string_view rawValue(ProcessKind kind) {
    return info(kind).raw;
}

std::optional<ProcessKind> fromRawValue(std::string_view raw) {
    // The match is exact and case-sensitive: "nextjs" is found, while the label "Next.js" yields
    // nullopt.
    for (const auto& entry : kindTable) {
        if (entry.raw == raw) return entry.kind;
    }
    return std::nullopt;
}

std::string_view label(ProcessKind kind) {
    return info(kind).label;
}

KindFamily family(ProcessKind kind) {
    return info(kind).family;
}

}  // namespace ProcessKinds

std::string ProcessItem::displayLabel() const {
    // A custom label that is set wins even when its text is empty.
    if (customLabel) return *customLabel;
    return std::string(ProcessKinds::label(kind));
}

std::string ProcessItem::displayPath() const {
    std::string_view cmd = command;
    const auto start = cmd.find_first_not_of(' ');
    // No word at all: the command itself (empty or all spaces).
    if (start == std::string_view::npos) return command;
    std::string_view word = cmd.substr(start);
    word = word.substr(0, word.find(' '));
    // Only absolute paths are shortened: "npm run dev" gives "npm", and "./bin/serve" stays whole.
    if (word.front() != '/') return std::string(word);

    // Last two non-empty "/" components.
    std::string_view name;
    std::string_view parent;
    std::size_t pos = 0;
    // The parent trails the name by one component: "/usr/local/bin/node" ends with "bin" and
    // "node", giving "bin/node". Doubled or trailing slashes make empty components, which are
    // skipped so they don't push out a real one.
    while (pos < word.size()) {
        const auto slash = word.find('/', pos);
        const auto end = slash == std::string_view::npos ? word.size() : slash;
        if (end > pos) {
            parent = name;
            name = word.substr(pos, end - pos);
        }
        // Without a further slash this moves past the word's end, which ends the loop.
        pos = end + 1;
    }
    if (name.empty()) return std::string(word);  // "/" or "///": nothing but separators
    // A single component loses its slash: "/init" becomes "init".
    if (parent.empty()) return std::string(name);
    std::string out;
    out.reserve(parent.size() + 1 + name.size());
    out.append(parent).append("/").append(name);
    return out;
}

bool ProcessItem::isTTYAttached(std::string_view tty) {
    const std::string_view t = Text::trimHorizontal(tty);
    return !(t.empty() || t == "??" || t == "?" || t == "-");
}

}  // namespace vorlent
