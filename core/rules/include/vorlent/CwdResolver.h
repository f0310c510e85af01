#pragma once
// Working directories, Git project roots and project labels.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorlent/CwdPaths.h"
#include "vorlent/ProcessItem.h"

namespace vorlent {

struct ProcessCwd {
    std::string label;                       // project label ("web/packages/api")
    std::string fullPath;                    // home-abbreviated ("~/web/packages/api")
    std::optional<std::string> projectRoot;  // home-abbreviated Git root
    bool operator==(const ProcessCwd&) const = default;
};

using CwdMap = std::unordered_map<Pid, ProcessCwd>;

namespace CwdResolver {
using GitRootFinder = std::function<std::optional<std::string>(const std::string&)>;

// Labels, home-abbreviated paths and Git roots of every path given (the finder defaults to
// findGitRoot, run once per folder); nothing at all when no PIDs are asked about.
CwdMap processCwds(const std::vector<Pid>& pids, const CwdPaths& paths, const std::string& home,
                   const GitRootFinder& gitRootFinder = {});
// Field output (p/n lines) to PID -> path. Names that are not absolute paths (such as lsof's
// "(readlink: Permission denied)" notes) are not working directories and are skipped.
CwdPaths parseCwds(std::string_view lsofOutput);
std::optional<std::string> findGitRoot(const std::string& path);
std::string projectLabel(const std::string& cwd, const std::optional<std::string>& gitRoot);
std::string abbreviateHome(const std::string& path, const std::string& home);
// Textual, case-sensitive "path lies inside folder" (one trailing "/" of prefix ignored).
bool isUnderPrefix(std::string_view path, std::string_view prefix);
// A folder in the one form that paths compare in: white space trimmed, a leading "~" (alone or
// before "/") expanded to home, a relative path taken from home, then lexically normal: no
// ".", no "..", no doubled or trailing "/". With an empty home, "~" stays and stands for it.
std::string comparablePath(std::string_view path, std::string_view home);
// A folder in the two forms that decide whether a path lies inside it: as written
// (comparablePath) and, when that names a folder that exists, canonical (every link resolved).
// The kernel reports working directories with links resolved, so "~/code/shop" must also
// match "/mnt/ssd/code/shop" when ~/code, or home itself, is a link.
struct FolderForms {
    std::string written;
    std::optional<std::string> canonical;
    bool operator==(const FolderForms&) const = default;
};
FolderForms folderForms(std::string_view folder, std::string_view home);
// A working directory (a ProcessCwd::fullPath) in the same two forms. The kernel marks a
// folder that was removed while the process was inside with " (deleted)"; it compares as the
// folder it was, so removing and re-creating a protected folder does not lift its protection.
FolderForms cwdForms(std::string_view fullPath, std::string_view home);
// The path lies inside the folder when either form of the one is inside either form of the
// other.
bool isUnder(const FolderForms& path, const FolderForms& folder);
// isUnder of cwdForms(path) and folderForms(folder): what the user typed ("/home/me/shop",
// "~/shop/", "~/shop/web/..", a link to the folder) and what the scan reports ("~/shop/web")
// meet.
bool isUnderFolder(std::string_view path, std::string_view folder, std::string_view home);
}  // namespace CwdResolver

}  // namespace vorlent
