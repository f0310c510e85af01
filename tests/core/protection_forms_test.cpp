// Protected projects and folder-scoped ignores against what the kernel reports for real
// processes: folders reached through links, a home that is itself a link, and folders removed
// (and made again) while a process stays inside.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "StrayProcess.h"
#include "TempDir.h"
#include "vorlent/CwdResolver.h"
#include "vorlent/ProcReader.h"
#include "vorlent/ScanRules.h"
#include "vorlent/ScanRun.h"

namespace vorlent {
namespace {

namespace fs = std::filesystem;
using testing::StrayOptions;
using testing::StrayProcess;
using testing::TempDir;

// root/real/code/shop is the folder; root/home/code links to root/real/code; root/linkhome
// links to root/realhome, a home folder that is itself reached through a link.
struct World {
    TempDir tmp;
    fs::path root = tmp.path();
    World() {
        fs::create_directories(root / "real" / "code" / "shop" / "web");
        fs::create_directories(root / "real" / "code" / "shopping");
        fs::create_directories(root / "home");
        fs::create_directory_symlink(root / "real" / "code", root / "home" / "code");
        fs::create_directories(root / "realhome" / "shop");
        fs::create_directory_symlink(root / "realhome", root / "linkhome");
        fs::create_directories(root / "home" / "gone");
        fs::create_directories(root / "home" / "removed");
    }
};

TEST(ProtectionForms, LinksAndRemovedFoldersKeepTheirProtection) {
    World w;
    const std::string home = (w.root / "home").string();
    const std::string linkHome = (w.root / "linkhome").string();
    struct Case {
        const char* name;
        fs::path startIn;                        // the process's folder at start
        std::function<void(const World&)> then;  // what happens to it afterwards
        std::string home;
        std::string project;  // also the folder of a scoped ignore rule
        bool covered;
    };
    const auto nothing = [](const World&) {};
    const std::vector<Case> cases = {
        {"project through a linked folder", w.root / "real/code/shop", nothing, home, "~/code/shop",
         true},
        {"below it", w.root / "real/code/shop/web", nothing, home, "~/code/shop/", true},
        {"the link's target written out", w.root / "real/code/shop", nothing, home,
         (w.root / "real/code/shop").string(), true},
        {"a name that merely begins the same", w.root / "real/code/shopping", nothing, home,
         "~/code/shop", false},
        {"home itself a link", w.root / "realhome/shop", nothing, linkHome, "~/shop", true},
        {"home a link, project written through it", w.root / "realhome/shop", nothing, linkHome,
         linkHome + "/shop", true},
        {"removed and made again", w.root / "home/gone",
         [](const World& w) {
             fs::remove_all(w.root / "home" / "gone");
             fs::create_directories(w.root / "home" / "gone");
         },
         home, "~/gone", true},
        {"removed for good", w.root / "home/removed",
         [](const World& w) { fs::remove_all(w.root / "home" / "removed"); }, home, "~/removed",
         true},
        {"removed, another project", w.root / "home/removed",
         [](const World& w) { fs::remove_all(w.root / "home" / "removed"); }, home, "~/code",
         false},
    };
    for (const auto& c : cases) {
        if (!fs::exists(c.startIn)) fs::create_directories(c.startIn);
        StrayOptions options;
        options.argv = {"node", "/srv/protection-forms/vite.js"};
        options.cwd = c.startIn.string();
        auto stray = StrayProcess::start(options);
        c.then(w);
        const Pid pid = stray.pid();
        const auto paths = ProcReader::cwds({pid}).value;
        ASSERT_TRUE(paths.count(pid)) << c.name;
        const auto cwds = CwdResolver::processCwds({pid}, paths, c.home);
        EXPECT_EQ(ScanRun::isProtected(pid, cwds, {c.project}, c.home), c.covered)
            << c.name << ": " << paths.at(pid) << " under " << c.project;

        ProcessItem item;
        item.pid = pid;
        item.command = options.argv[0] + " " + options.argv[1];
        const std::vector<IgnoreRule> rules = {{"protection-forms", c.project}};
        EXPECT_EQ(ScanRules::applyScopedIgnores({item}, cwds, rules, c.home).empty(), c.covered)
            << c.name << ": the scoped ignore";

        // What the row shows stays as the kernel reports it.
        EXPECT_EQ(cwds.at(pid).fullPath, CwdResolver::abbreviateHome(paths.at(pid), c.home))
            << c.name;
        // The Processes tab's "which entries protect this row" agrees with the check.
        EXPECT_EQ(CwdResolver::isUnderFolder(cwds.at(pid).fullPath, c.project, c.home), c.covered)
            << c.name;
    }
}

TEST(ProtectionForms, FoldersAndWorkingDirectoriesInBothForms) {
    World w;
    const std::string home = (w.root / "home").string();
    const auto project = CwdResolver::folderForms("~/code/shop/", home);
    EXPECT_EQ(project.written, home + "/code/shop");
    EXPECT_EQ(project.canonical, (w.root / "real/code/shop").string());
    // A folder with no link on its way has one form; a missing one cannot be resolved.
    EXPECT_FALSE(CwdResolver::folderForms((w.root / "real/code").string(), home).canonical);
    EXPECT_FALSE(CwdResolver::folderForms("~/nowhere", home).canonical);
    // The removal mark goes for the comparison only.
    const auto removed = CwdResolver::cwdForms("~/gone (deleted)", home);
    EXPECT_EQ(removed.written, home + "/gone");
    EXPECT_TRUE(CwdResolver::isUnder(removed, CwdResolver::folderForms("~/gone", home)));
    EXPECT_FALSE(CwdResolver::isUnder(CwdResolver::cwdForms("~/gone (deleted)x", home),
                                      CwdResolver::folderForms("~/gone", home)));
}

}  // namespace
}  // namespace vorlent
