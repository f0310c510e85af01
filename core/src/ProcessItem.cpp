/*
 * Holds the fixed texts of the process kinds and works out how a process is shown: its label, its
 * shortened path and whether it has a terminal. A single table feeds the list of kinds, both texts
 * of a kind and the lookup from raw text back to kind. Lookups by kind go through info(), which
 * uses the kind's numeric value as the row number.
 */
#include "vorlent/ProcessItem.h"

#include "vorlent/Text.h"

namespace vorlent {
namespace {

// raw is the text that fromRawValue() turns back into a kind, while label is for display. They can
// differ, as "nextjs" and "Next.js" do.
struct KindInfo {
    ProcessKind kind;
    std::string_view raw;
    std::string_view label;
};

// Rows must stand in the order of the enum's values, because info() picks a row by number. A
// missing row would still compile and leave an entry with empty texts at the end.
constexpr std::array<KindInfo, ProcessKinds::count> kindTable{{
    {ProcessKind::docker, "docker", "Docker"},
    {ProcessKind::uvicorn, "uvicorn", "uvicorn"},
    {ProcessKind::npm, "npm", "npm"},
    {ProcessKind::pytest, "pytest", "pytest"},
    {ProcessKind::vitest, "vitest", "vitest"},
    {ProcessKind::vite, "vite", "Vite"},
    {ProcessKind::jest, "jest", "Jest"},
    {ProcessKind::playwrightTest, "playwrightTest", "Playwright test"},
    {ProcessKind::playwrightMCP, "playwrightMCP", "playwright-mcp"},
    {ProcessKind::chromeHelper, "chromeHelper", "Chrome (playwright-mcp)"},
    {ProcessKind::bun, "bun", "Bun"},
    {ProcessKind::node, "node", "Node"},
    {ProcessKind::nextjs, "nextjs", "Next.js"},
    {ProcessKind::astro, "astro", "Astro"},
    {ProcessKind::cargo, "cargo", "cargo"},
    {ProcessKind::goRun, "goRun", "go run"},
    {ProcessKind::electron, "electron", "Electron (dev)"},
    {ProcessKind::llmServer, "llmServer", "LLM server"},
    {ProcessKind::mcpServer, "mcpServer", "MCP server"},
    {ProcessKind::custom, "custom", "Custom rules"},
}};

// Built from the table at compile time, so the two cannot drift apart.
constexpr std::array<ProcessKind, ProcessKinds::count> allKinds = [] {
    std::array<ProcessKind, ProcessKinds::count> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = kindTable[i].kind;
    return out;
}();

// A value outside the table gets the node row, so the returned reference is valid for whatever
// number was cast to a kind.
const KindInfo& info(ProcessKind kind) {
    const auto index = static_cast<std::size_t>(kind);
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

// The match is exact, including case: "nextjs" is found, "Next.js" is not.
std::optional<ProcessKind> fromRawValue(std::string_view raw) {
    for (const auto& entry : kindTable) {
        if (entry.raw == raw) return entry.kind;
    }
    return std::nullopt;
}

std::string_view label(ProcessKind kind) {
    return info(kind).label;
}

}  // namespace ProcessKinds

std::string ProcessItem::displayLabel() const {
    if (customLabel) return *customLabel;
    return std::string(ProcessKinds::label(kind));
}

// Uses only the first word of the command. "/usr/local/bin/node server.js" gives "bin/node", while
// a word without a leading slash, as in "npm run dev", is returned whole.
std::string ProcessItem::displayPath() const {
    std::string_view cmd = command;
    const auto start = cmd.find_first_not_of(' ');
    // No word at all: the command itself (empty or all spaces).
    if (start == std::string_view::npos) return command;
    std::string_view word = cmd.substr(start);
    word = word.substr(0, word.find(' '));
    if (word.front() != '/') return std::string(word);

    // Last two non-empty "/" components.
    std::string_view name;
    std::string_view parent;
    std::size_t pos = 0;
    // parent trails one component behind name, and empty pieces between doubled slashes are
    // skipped. "/usr//bin/node" ends with parent "bin" and name "node".
    while (pos < word.size()) {
        const auto slash = word.find('/', pos);
        const auto end = slash == std::string_view::npos ? word.size() : slash;
        if (end > pos) {
            parent = name;
            name = word.substr(pos, end - pos);
        }
        pos = end + 1;
    }
    if (name.empty()) return std::string(word);  // "/" or "///": nothing but separators
    // "/init" has a single component and gives "init".
    if (parent.empty()) return std::string(name);
    std::string out;
    out.reserve(parent.size() + 1 + name.size());
    out.append(parent).append("/").append(name);
    return out;
}

// A blank column and the three placeholders mean that there is no terminal; other text, such as
// "pts/0", counts as one.
bool ProcessItem::isTTYAttached(std::string_view tty) {
    const std::string_view t = Text::trimHorizontal(tty);
    return !(t.empty() || t == "??" || t == "?" || t == "-");
}

}  // namespace vorlent
