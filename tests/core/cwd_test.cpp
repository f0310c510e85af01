/*
 * Follows a working directory from raw text to the labels shown for a process.
 * CwdResolver::parseCwds turns p and n records into a map from PID to path, and processCwds turns
 * such paths into a ProcessCwd: a project label, the path with home shortened, and the git root if
 * there is one. Most tests pass the paths, the home folder and the root lookup in, so they do not
 * depend on the machine. The live test changes this process's own working directory for a moment,
 * and the git root tests build real folders.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TempDir.h"
#include "vorlent/CwdResolver.h"
#include "vorlent/ProcessSource.h"

using namespace vorlent;
using vorlent::testing::TempDir;
namespace fs = std::filesystem;

TEST(ParseCwds, ReadsPidAndNameRecords) {
    // A p line sets the current PID and the following n line gives its path; the f line between
    // them adds nothing to the map.
    auto map = CwdResolver::parseCwds("p123\nfcwd\nn/Users/a/web\np456\nfcwd\nn/tmp\n");
    EXPECT_EQ(map, (std::unordered_map<Pid, std::string>{{123, "/Users/a/web"}, {456, "/tmp"}}));
}

TEST(ParseCwds, SkipsOrphanAndMalformedRecords) {
    // n before any p; n after an unreadable p; empty n; a later n replaces an earlier one.
    auto map = CwdResolver::parseCwds(
        "n/early\np\nn/nopid\npabc\nn/bad\np7\nn\nn/first\n\nn/second\np99999999999\nn/big");
    // Only PID 7 survives, with its later name. The last p does not fit a Pid, and it must also
    // clear the current one: if 7 stayed current, "/big" would replace "/second".
    EXPECT_EQ(map, (std::unordered_map<Pid, std::string>{{7, "/second"}}));
}

// On a read error lsof can print a note in parentheses where the path belongs, sometimes after a
// /proc path. A name ending in one such note is dropped, as is a name that does not start with a
// slash; folders that merely contain parentheses must be kept.
TEST(ParseCwds, RejectsLsofErrorNotesAndRelativeNames) {
    struct Case {
        const char* name;
        bool kept;
    } cases[] = {
        {"/proc/1/cwd (readlink: Permission denied)", false},
        {"/proc/42/cwd (stat: No such file or directory)", false},
        {"/proc/42/cwd (lstat: Permission denied)", false},
        {"(readlink: Permission denied)", false},
        {"relative/dir", false},
        {"~/web", false},
        {"/home/a/my (stat: notes)/src", true},  // a note in the middle is part of a name
        {"/home/a/proj (v2)", true},             // ordinary parenthesised folder
        {"/home/a/x (readlink: a) b)", true},    // not a single trailing note
        {"/", true},
    };
    for (const auto& c : cases) {
        auto map = CwdResolver::parseCwds(std::string("p5\nfcwd\nn") + c.name + "\n");
        EXPECT_EQ(map.contains(5), c.kept) << c.name;
    }
    // A rejected note does not erase a good path seen earlier for the same PID.
    auto map = CwdResolver::parseCwds("p5\nn/good\nn/proc/5/cwd (readlink: Permission denied)\n");
    EXPECT_EQ(map.at(5), "/good");
}

TEST(ProcessCwds, BuildsLabelsAndAbbreviatesHome) {
    bool ran = false;
    // With no PIDs asked for, the answer is empty even though a path for PID 1 is supplied, and
    // the root lookup is not called.
    auto none = CwdResolver::processCwds({}, CwdPaths{{1, "/Users/a/web"}}, "/Users/a",
                                         [&](const std::string&) {
                                             ran = true;
                                             return std::optional<std::string>();
                                         });
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(ran);

    // Stands in for the search for a git root, so these made-up paths need not exist on disk.
    auto web = [](const std::string& path) -> std::optional<std::string> {
        if (path.starts_with("/Users/a/web")) return "/Users/a/web";
        return std::nullopt;
    };
    // PID 9 was not asked for but is named by the read: it is kept.
    const CwdPaths paths{
        {1, "/Users/a/web/src"}, {2, "/Users/a/scratch"}, {3, "/"}, {9, "/Users/a"}};
    auto map = CwdResolver::processCwds({1, 2}, paths, "/Users/a", web);
    // The path lies under the root /Users/a/web, so the label is the root's own name and the rest
    // below it. Without a root, as for PID 2, the label is just the last folder name, and "/"
    // stands for itself.
    EXPECT_EQ(map.at(1), (ProcessCwd{"web/src", "~/web/src", "~/web"}));
    EXPECT_EQ(map.at(2), (ProcessCwd{"scratch", "~/scratch", std::nullopt}));
    EXPECT_EQ(map.at(3), (ProcessCwd{"/", "/", std::nullopt}));
    EXPECT_EQ(map.at(9), (ProcessCwd{"a", "~", std::nullopt}));
}

TEST(ProcessCwds, RunsTheReaderForLiveProcesses) {
    TempDir tmp;
    // The .git folder makes proj the root that the default lookup finds from sub.
    fs::create_directories(tmp.path() / "proj" / ".git");
    fs::create_directories(tmp.path() / "proj" / "sub");
    auto previous = fs::current_path();
    fs::current_path(tmp.path() / "proj" / "sub");
    auto read = makeProcessSource(ProcessSource::Kind::builtIn)->cwds({::getpid()});
    // The old folder is put back before the first ASSERT, which would leave the test at once and
    // keep later tests running inside the temporary folder.
    fs::current_path(previous);
    ASSERT_FALSE(read.failed()) << read.error;
    // The temporary folder is passed as home, which is why the expected paths start with "~"
    // whatever the real home is.
    auto map = CwdResolver::processCwds({::getpid()}, read.value, tmp.str());
    ASSERT_TRUE(map.contains(::getpid()));
    EXPECT_EQ(map.at(::getpid()), (ProcessCwd{"proj/sub", "~/proj/sub", "~/proj"}));
}

TEST(CwdResolver, ProjectLabel) {
    EXPECT_EQ(CwdResolver::projectLabel("/Users/a/web/packages/api", "/Users/a/web"),
              "web/packages/api");
    EXPECT_EQ(CwdResolver::projectLabel("/Users/a/web", "/Users/a/web"), "web");
    // webapp shares the letters of web but is not inside it, so nothing is appended and the root's
    // name alone is the label.
    EXPECT_EQ(CwdResolver::projectLabel("/Users/a/webapp", "/Users/a/web"), "web");
    EXPECT_EQ(CwdResolver::projectLabel("/Users/a/scratch", ""), "scratch");
    EXPECT_EQ(CwdResolver::projectLabel("/Users/a/scratch", std::nullopt), "scratch");
    EXPECT_EQ(CwdResolver::projectLabel("/", std::nullopt), "/");
}

TEST(CwdResolver, AbbreviateHomeAndPrefix) {
    EXPECT_EQ(CwdResolver::abbreviateHome("/Users/a", "/Users/a"), "~");
    EXPECT_EQ(CwdResolver::abbreviateHome("/Users/a/web", "/Users/a"), "~/web");
    // Home is matched by whole path components, so /Users/ab is not shortened to "~b". An empty
    // home shortens nothing.
    EXPECT_EQ(CwdResolver::abbreviateHome("/Users/ab", "/Users/a"), "/Users/ab");
    EXPECT_EQ(CwdResolver::abbreviateHome("/Users/a/web", ""), "/Users/a/web");

    // Prefixes are compared as text, with "~" left unexpanded and case respected. A closing slash
    // on the prefix makes no difference, and neither "/" nor an empty prefix covers a path, so
    // such a value cannot match everything.
    struct Case {
        const char* path;
        const char* prefix;
        bool under;
    } cases[] = {
        {"~/web/src", "~/web", true}, {"~/web", "~/web/", true}, {"~/web", "~/web", true},
        {"~/webapp", "~/web", false}, {"/tmp", "/", false},      {"/tmp", "", false},
        {"~/Web", "~/web", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CwdResolver::isUnderPrefix(c.path, c.prefix), c.under)
            << c.path << " " << c.prefix;
}

TEST(CwdResolver, FindGitRootWalksUpToFolderOrFile) {
    TempDir tmp;
    fs::path tree = tmp.path() / "tree";
    fs::create_directories(tree / ".git");
    fs::create_directories(tree / "a" / "b");
    fs::path linked = tmp.path() / "linked";
    fs::create_directories(linked / "src");
    // Linked worktrees and submodules have a .git file in place of a folder. The folder holding it
    // is the root; the path written inside is not followed.
    std::ofstream(linked / ".git") << "gitdir: /elsewhere\n";
    fs::create_directories(tmp.path() / "plain");

    EXPECT_EQ(CwdResolver::findGitRoot((tree / "a" / "b").string()), tree.string());
    EXPECT_EQ(CwdResolver::findGitRoot(tree.string()), tree.string());
    EXPECT_EQ(CwdResolver::findGitRoot((linked / "src").string()), linked.string());
    EXPECT_EQ(CwdResolver::findGitRoot("relative/path"), std::nullopt);
    EXPECT_EQ(CwdResolver::findGitRoot(""), std::nullopt);
    // /tmp has no .git above it on a sane machine; the walk ends at "/" without testing it.
    if (!fs::exists("/.git") && !fs::exists(tmp.path().parent_path() / ".git")) {
        EXPECT_EQ(CwdResolver::findGitRoot((tmp.path() / "plain").string()), std::nullopt);
    }
}

TEST(CwdResolver, ComparablePathsAndFolders) {
    // Both spellings of a folder have to end up as one string. Blanks at the ends, doubled
    // slashes, dots and closing slashes disappear, ".." cannot climb above "/", and "~bob" is an
    // ordinary name under home, not another user's home.
    const std::pair<const char*, const char*> forms[] = {
        {"~", "/home/me"},
        {"~/work/shop", "/home/me/work/shop"},
        {"~/work/shop/", "/home/me/work/shop"},
        {"  ~/work//shop/./ ", "/home/me/work/shop"},
        {"/home/me/work/x/../shop", "/home/me/work/shop"},
        {"work/shop", "/home/me/work/shop"},  // relative: from home
        {"/../..", "/"},
        {"//", "/"},
        {"~bob/x", "/home/me/~bob/x"},
        {"", ""},
    };
    for (const auto& [typed, normal] : forms)
        EXPECT_EQ(CwdResolver::comparablePath(typed, "/home/me"), normal) << typed;
    // Without a home, "~" stays the root of its own paths.
    EXPECT_EQ(CwdResolver::comparablePath("~/a/../b/", ""), "~/b");
    EXPECT_EQ(CwdResolver::comparablePath("~", ""), "~");

    // Both sides are normalised first, so a "~" path matches an absolute folder and the other way
    // round. The match still ends at a component, which keeps shop-old out of shop.
    EXPECT_TRUE(CwdResolver::isUnderFolder("~/work/shop/web", "/home/me/work/shop", "/home/me"));
    EXPECT_TRUE(CwdResolver::isUnderFolder("/home/me/work/shop", "~/work/shop/", "/home/me"));
    EXPECT_FALSE(CwdResolver::isUnderFolder("~/work/shop-old", "~/work/shop", "/home/me"));
    EXPECT_FALSE(CwdResolver::isUnderFolder("~/work/shop", "/", "/home/me"));
    EXPECT_FALSE(CwdResolver::isUnderFolder("~/work/shop", "", "/home/me"));
}
