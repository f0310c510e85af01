/*
 * Checks how process-listing text becomes a table of pid, parent pid and short label, and how a
 * chain of labels is walked from a process up through its parents. Most tests feed in fixed
 * strings. The last reads the running system, so it asserts only what must hold for this process
 * and its parent.
 */
#include "vorlent/AncestryResolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "vorlent/ProcessSource.h"

namespace vorlent {
namespace {

using AncestryResolver::ancestorChain;
using AncestryResolver::compactLabel;
using AncestryResolver::parseLine;
using Entry = std::pair<Pid, ProcessNode>;

TEST(Ancestry, ParsesLines) {
    EXPECT_EQ(parseLine("   123    1\t/usr/sbin/sshd"), (Entry{123, {1, "sshd"}}));
    // A plus sign, spaces inside the path and trailing blanks are accepted; the label is what
    // follows the last slash.
    EXPECT_EQ(parseLine("5 +1 /Applications/My App.app/Contents/MacOS/My App  "),
              (Entry{5, {1, "My App"}}));
    EXPECT_EQ(parseLine("9 0 kworker/0:1-events"), (Entry{9, {0, "0:1-events"}}));
    for (const char* bad : {"123 1", "123 1   ", "abc 1 x", "123 x y", "", "1 99999999999 z"}) {
        EXPECT_FALSE(parseLine(bad).has_value()) << bad;
    }
}

TEST(Ancestry, CompactLabels) {
    EXPECT_EQ(compactLabel("/usr/local/bin/node"), "node");
    EXPECT_EQ(compactLabel("zsh"), "zsh");
    EXPECT_EQ(compactLabel("/opt/tool/"), "tool");
    EXPECT_EQ(compactLabel("/"), "/");
    EXPECT_EQ(compactLabel(""), "");
}

TEST(Ancestry, TableAndChains) {
    const auto table = AncestryResolver::parseTable(
        "  300   200 /usr/bin/vite\n\n  200 1 -zsh\ngarbage\n1 0 /sbin/init\n300 200 node\n"
        "10 11 a\n11 10 b\n");
    // The blank line and the garbage are skipped and 300 appears twice, leaving 300, 200, 1, 10
    // and 11.
    EXPECT_EQ(table.size(), 5u);
    EXPECT_EQ(table.at(300).label, "node");  // the later line wins
    EXPECT_EQ(ancestorChain(200, table), (std::vector<std::string>{"-zsh", "init"}));
    EXPECT_EQ(ancestorChain(300, table), (std::vector<std::string>{"node", "-zsh", "init"}));
    // 10 names 11 as its parent and 11 names 10, so the walk ends on meeting 10 again.
    EXPECT_EQ(ancestorChain(10, table), (std::vector<std::string>{"a", "b"}));  // cycle stops
    EXPECT_TRUE(ancestorChain(0, table).empty());
    EXPECT_TRUE(ancestorChain(-4, table).empty());
    EXPECT_TRUE(ancestorChain(999, table).empty());
    EXPECT_TRUE(AncestryResolver::parseTable("").empty());
}

TEST(Ancestry, LiveTableHoldsThisProcessAndItsParent) {
    const auto read = makeProcessSource(ProcessSource::Kind::builtIn)->processTable();
    ASSERT_FALSE(read.failed()) << read.error;
    const auto& table = read.value;
    const auto self = table.find(::getpid());
    ASSERT_NE(self, table.end());
    EXPECT_EQ(self->second.ppid, ::getppid());
    EXPECT_FALSE(ancestorChain(::getpid(), table).empty());
}

}  // namespace
}  // namespace vorlent
