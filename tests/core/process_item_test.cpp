/*
 * Checks the table of process kinds and the values a ProcessItem works out from its own fields:
 * terminal, bucket, orphan state, label and short path. The kind tests tie the enum value to its
 * position in allCases() and the raw value to the kind it reads back to. The item tests set fields
 * by hand on a default ProcessItem, so no process is started and no test depends on another.
 */
#include "vorlent/ProcessItem.h"

#include <gtest/gtest.h>

namespace vorlent {
namespace {

TEST(ProcessKinds, RawValuesLabelsAndOrder) {
    const auto& all = ProcessKinds::allCases();
    ASSERT_EQ(all.size(), ProcessKinds::count);
    EXPECT_EQ(all.front(), ProcessKind::docker);
    EXPECT_EQ(all.back(), ProcessKind::custom);
    // Each enum value is its own index in allCases(), so docker is 0 and custom is count - 1. A
    // new kind has to go before custom, in the enum and the list alike.
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(all[i]), i);
        EXPECT_EQ(ProcessKinds::fromRawValue(ProcessKinds::rawValue(all[i])), all[i]);
    }
    EXPECT_EQ(ProcessKinds::rawValue(ProcessKind::playwrightMCP), "playwrightMCP");
    EXPECT_EQ(ProcessKinds::label(ProcessKind::playwrightTest), "Playwright test");
    EXPECT_EQ(ProcessKinds::label(ProcessKind::chromeHelper), "Chrome (playwright-mcp)");
    EXPECT_EQ(ProcessKinds::label(ProcessKind::goRun), "go run");
    // The lookup is exact: another case, a hyphenated spelling or empty text gives no kind rather
    // than a near match.
    for (const char* bad : {"PlaywrightMCP", "playwright-mcp", "", "Docker", "tsc --watch"}) {
        EXPECT_FALSE(ProcessKinds::fromRawValue(bad).has_value()) << bad;
    }
}

// Settings files and clean logs name kinds by these words: they never change, whatever is
// added or reordered.
TEST(ProcessKinds, StoredNamesAreStable) {
    using K = ProcessKind;
    // Rows are matched by kind, not by position: custom stands in the middle here although
    // allCases() ends with it.
    const std::pair<K, const char*> stored[] = {
        {K::docker, "docker"},
        {K::uvicorn, "uvicorn"},
        {K::npm, "npm"},
        {K::pytest, "pytest"},
        {K::vitest, "vitest"},
        {K::vite, "vite"},
        {K::jest, "jest"},
        {K::playwrightTest, "playwrightTest"},
        {K::playwrightMCP, "playwrightMCP"},
        {K::chromeHelper, "chromeHelper"},
        {K::bun, "bun"},
        {K::node, "node"},
        {K::nextjs, "nextjs"},
        {K::astro, "astro"},
        {K::cargo, "cargo"},
        {K::goRun, "goRun"},
        {K::electron, "electron"},
        {K::llmServer, "llmServer"},
        {K::mcpServer, "mcpServer"},
        {K::custom, "custom"},
        {K::mocha, "mocha"},
        {K::nuxt, "nuxt"},
        {K::parcel, "parcel"},
        {K::storybook, "storybook"},
        {K::webpack, "webpack"},
        {K::esbuild, "esbuild"},
        {K::turbo, "turbo"},
        {K::nx, "nx"},
        {K::nodemon, "nodemon"},
        {K::tsx, "tsx"},
        {K::tscWatch, "tscWatch"},
        {K::viteNode, "viteNode"},
        {K::httpServer, "httpServer"},
        {K::django, "django"},
        {K::flask, "flask"},
        {K::gunicorn, "gunicorn"},
        {K::jupyter, "jupyter"},
        {K::pythonHTTPServer, "pythonHTTPServer"},
        {K::rails, "rails"},
        {K::pnpm, "pnpm"},
        {K::yarn, "yarn"},
    };
    // A kind added without a row here stops the build. The length cannot reveal a row given twice,
    // so each kind keeps to one.
    static_assert(std::size(stored) == ProcessKinds::count);
    for (const auto& [kind, raw] : stored) {
        EXPECT_EQ(ProcessKinds::rawValue(kind), raw);
        EXPECT_EQ(ProcessKinds::fromRawValue(raw), kind);
        EXPECT_FALSE(ProcessKinds::label(kind).empty()) << raw;
    }
}

TEST(ProcessItem, TerminalTest) {
    for (const char* none : {"??", " ?? ", "?", "-", "", "\t\xC2\xA0"}) {
        EXPECT_FALSE(ProcessItem::isTTYAttached(none)) << none;
    }
    for (const char* real : {"ttys003", "pts/0", "tty1"}) {
        EXPECT_TRUE(ProcessItem::isTTYAttached(real)) << real;
    }
}

// Kind and label stay fixed while the tier changes, so the tier alone moves the item from safe to
// needsReview.
TEST(ProcessItem, BucketFollowsTheTierAlone) {
    ProcessItem item;
    item.kind = ProcessKind::custom;
    item.customLabel = "x";
    item.riskTier = RiskTier::easy;
    EXPECT_EQ(item.bucket(), Bucket::safe);
    item.riskTier = RiskTier::moderate;
    EXPECT_EQ(item.bucket(), Bucket::needsReview);
    item.riskTier = RiskTier::high;
    EXPECT_EQ(item.bucket(), Bucket::needsReview);
}

TEST(ProcessItem, Orphans) {
    ProcessItem item;
    item.ppid = 1;
    EXPECT_TRUE(item.isOrphan());
    item.ppid = 0;
    EXPECT_FALSE(item.isOrphan());
    item.ppid = 4242;
    EXPECT_FALSE(item.isOrphan());
    // The parent is still 4242, so the flag alone makes the item an orphan.
    item.parentIsServiceManager = true;
    EXPECT_TRUE(item.isOrphan());
}

TEST(ProcessItem, DisplayLabel) {
    ProcessItem item;
    item.kind = ProcessKind::custom;
    EXPECT_EQ(item.displayLabel(), "Custom rules");
    item.customLabel = "API server";
    EXPECT_EQ(item.displayLabel(), "API server");
    // Cleared before the kind changes, so that the text expected next can come only from the
    // kind's label.
    item.customLabel.reset();
    item.kind = ProcessKind::nextjs;
    EXPECT_EQ(item.displayLabel(), "Next.js");
}

// Takes the first word and cuts an absolute path to its last two non-empty parts:
// "//usr//bin//python3 -m x" gives "bin/python3", and "/node" has just one part to give. A
// relative path stays whole. With no word or part to take, as in "   " or "/", the command comes
// back unchanged.
TEST(ProcessItem, DisplayPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/local/bin/node server.js", "bin/node"},
        {"node server.js", "node"},
        {"   vite --port 5173", "vite"},
        {"./node_modules/.bin/vite", "./node_modules/.bin/vite"},
        {"/node", "node"},
        {"//usr//bin//python3 -m x", "bin/python3"},
        {"", ""},
        {"   ", "   "},
        {"/", "/"},
    };
    for (const auto& [command, expected] : cases) {
        ProcessItem item;
        item.command = command;
        EXPECT_EQ(item.displayPath(), expected) << '"' << command << '"';
    }
}

}  // namespace
}  // namespace vorlent
