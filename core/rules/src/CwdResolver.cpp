/*
 * Extracts working directories from lsof's field output, describes each by project, and decides
 * whether one folder lies under another. parseCwds yields the kind of PID-to-path map that
 * processCwds turns into labels, shortened paths and Git roots. The folder test is separate:
 * folderForms and cwdForms normalise a path and add its link-resolved form when that differs, and
 * isUnder compares the two sets of forms. Nothing is kept between calls.
 */
#include "vorlent/CwdResolver.h"

#include "vorlent/Parsing.h"
#include "vorlent/Text.h"

#include <unordered_map>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vorlent::CwdResolver {

namespace {

std::optional<Pid> parsePid(std::string_view text) {
    return Parsing::signedDecimal<Pid>(text);
}

// lsof reports a working directory it could not resolve by appending the failed call and
// its error to the link's own path, as in "/proc/1/cwd (readlink: Permission denied)".
// Such a name is a diagnostic, not a folder the process works in.
bool isErrorNote(std::string_view name) {
    if (name.empty() || name.back() != ')') return false;
    for (std::string_view call : {" (readlink: ", " (stat: ", " (lstat: "}) {
        auto at = name.rfind(call);
        if (at == std::string_view::npos) continue;
        // The note runs to the end of the name and holds no nested parenthesis of its own.
        std::string_view message = name.substr(at + call.size());
        message.remove_suffix(1);
        // In "/srv/a (stat: x) (old)" the text after the call is "x) (old", which holds a
        // parenthesis, so the name stays a folder.
        if (message.find(')') == std::string_view::npos) return true;
    }
    return false;
}

// Last path component, ignoring trailing slashes; empty for "/" or "".
std::string_view lastComponent(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder without its last component: /a/b gives /a, /a gives /.
std::string parentFolder(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    // Without a slash the path comes back unchanged, which findGitRoot takes as the end of its
    // walk.
    if (slash == std::string_view::npos) return std::string(path);
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

bool hasGitEntry(const std::string& folder) {
    std::error_code ec;
    // The entry may be a directory, a plain file (as in worktrees and submodules) or even a
    // dangling link, since links are not followed. One that cannot be examined counts as absent.
    auto status = std::filesystem::symlink_status(std::filesystem::path(folder) / ".git", ec);
    return !ec && std::filesystem::exists(status);
}

}  // namespace

CwdMap processCwds(const std::vector<Pid>& pids, const CwdPaths& paths, const std::string& home,
                   const GitRootFinder& gitRootFinder) {
    CwdMap result;
    if (pids.empty()) return result;
    // Many processes share a folder (a dev server, its workers, the test runner beside it):
    // the Git look-up, a walk of stat calls up the tree, runs once per folder.
    std::unordered_map<std::string, std::optional<std::string>> roots;
    // The result follows paths, not pids: a PID without a path gets no entry.
    for (const auto& [pid, path] : paths) {
        std::optional<std::string> root;
        if (gitRootFinder) {
            root = gitRootFinder(path);
        } else {
            auto [known, fresh] = roots.try_emplace(path);
            // A folder without a repository is remembered too, as an empty optional, so it is not
            // searched again. A supplied gitRootFinder bypasses this cache and runs for each
            // process.
            if (fresh) known->second = findGitRoot(path);
            root = known->second;
        }
        ProcessCwd cwd;
        // The label needs the full path and root, because projectLabel compares them as prefixes;
        // shortening either one first would break the match.
        cwd.label = projectLabel(path, root);
        cwd.fullPath = abbreviateHome(path, home);
        if (root) cwd.projectRoot = abbreviateHome(*root, home);
        result.emplace(pid, std::move(cwd));
    }
    return result;
}

CwdPaths parseCwds(std::string_view lsofOutput) {
    CwdPaths paths;
    std::optional<Pid> current;
    Parsing::forEachLine(lsofOutput, [&](std::string_view line) {
        std::string_view value = line.substr(1);
        switch (line.front()) {
            case 'p':
                // The PID applies to the name lines that follow: "p42" then "n/srv/app" maps 42 to
                // /srv/app. An unreadable PID clears it, so those names are not credited to the
                // previous process.
                current = parsePid(value);
                break;
            case 'n':
                if (current && !value.empty() && value.front() == '/' && !isErrorNote(value))
                    paths[*current] = std::string(value);
                break;
            default:
                break;
        }
    });
    return paths;
}

std::optional<std::string> findGitRoot(const std::string& path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string current = path;
    // The walk stops on reaching "/" without looking for .git there, so a repository at the root
    // does not claim every folder below it.
    while (current != "/") {
        if (hasGitEntry(current)) return current;
        std::string parent = parentFolder(current);
        if (parent == current || parent.empty() || parent.front() != '/') return std::nullopt;
        current = std::move(parent);
    }
    return std::nullopt;
}

std::string projectLabel(const std::string& cwd, const std::optional<std::string>& gitRoot) {
    if (gitRoot && !gitRoot->empty()) {
        std::string name(lastComponent(*gitRoot));
        const std::string& root = *gitRoot;
        // Root /home/me/shop with cwd /home/me/shop/api gives "shop/api". The slash check keeps
        // /home/me/shop2 from passing as a subfolder.
        if (cwd.size() > root.size() && cwd.compare(0, root.size(), root) == 0 &&
            cwd[root.size()] == '/')
            return name + cwd.substr(root.size());
        return name;
    }
    std::string_view last = lastComponent(cwd);
    // "/" has no last component, so it is shown as it is.
    return last.empty() ? cwd : std::string(last);
}

std::string abbreviateHome(const std::string& path, const std::string& home) {
    if (home.empty()) return path;
    if (path == home) return "~";
    if (path.size() > home.size() && path.compare(0, home.size(), home) == 0 &&
        path[home.size()] == '/')
        return "~" + path.substr(home.size());
    return path;
}

bool isUnderPrefix(std::string_view path, std::string_view prefix) {
    if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    // A prefix of "/" is empty once its slash is dropped, and matches nothing.
    if (prefix.empty()) return false;
    if (path == prefix) return true;
    return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix &&
           path[prefix.size()] == '/';
}

std::string comparablePath(std::string_view path, std::string_view home) {
    path = Text::trimHorizontal(path);
    std::string joined;
    if (path == "~" || path.starts_with("~/")) {
        joined = home.empty() ? std::string("~") : std::string(home);
        joined += path.substr(1);
    } else if (!path.empty() && path.front() != '/' && !home.empty()) {
        // A relative path is taken from the home folder, not from this program's own working
        // directory.
        joined = std::string(home) + "/" + std::string(path);
    } else {
        joined = std::string(path);
    }
    // The root the path hangs from: "/" or a "~" that could not be expanded.
    std::string root;
    std::string_view rest = joined;
    if (rest.starts_with('/')) {
        root = "/";
    } else if (rest == "~" || rest.starts_with("~/")) {
        root = "~";
        rest.remove_prefix(1);
    }
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= rest.size()) {
        auto slash = rest.find('/', pos);
        if (slash == std::string_view::npos) slash = rest.size();
        std::string_view part = rest.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Above the root is the root; a relative path keeps leading "..".
            if (!parts.empty() && parts.back() != "..") {
                // This works on the text alone: "/a/link/../b" becomes "/a/b" wherever the link
                // points. Links are resolved later, in folderForms.
                parts.pop_back();
            } else if (root.empty()) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = root == "~" ? "~" : "";
    for (auto part : parts) {
        if (!out.empty() && out.back() != '/') out += '/';
        if (out.empty() && root == "/") out = "/";
        out.append(part);
    }
    // A path with no parts left becomes its root, so "/.." gives "/". Blank input stays empty, and
    // isUnderPrefix matches nothing against an empty prefix.
    if (out.empty()) out = root;
    return out;
}

FolderForms folderForms(std::string_view folder, std::string_view home) {
    FolderForms forms;
    forms.written = comparablePath(folder, home);
    // Only an absolute path resolves the same for every caller, whatever their own folder.
    if (forms.written.starts_with('/')) {
        // realpath fails for a folder that does not exist; canonical then stays unset and only the
        // written form is compared. The buffer it allocates must be freed here.
        if (char* resolved = ::realpath(forms.written.c_str(), nullptr)) {
            forms.canonical = std::string(resolved);
            std::free(resolved);
            if (*forms.canonical == forms.written) forms.canonical.reset();
        }
    }
    return forms;
}

FolderForms cwdForms(std::string_view fullPath, std::string_view home) {
    // Linux appends this mark to the cwd link of a removed folder; without stripping it, a process
    // in a deleted ~/shop would no longer match a rule for ~/shop.
    constexpr std::string_view deleted = " (deleted)";
    if (fullPath.size() > deleted.size() && fullPath.ends_with(deleted))
        fullPath.remove_suffix(deleted.size());
    return folderForms(fullPath, home);
}

bool isUnder(const FolderForms& path, const FolderForms& folder) {
    // Either side may be reached through a link, so each form of the path is tried against each
    // form of the folder. If ~/shop links to /data/shop, a process in /data/shop/api matches
    // through the folder's canonical form.
    for (const std::string* side : {&path.written, path.canonical ? &*path.canonical : nullptr}) {
        if (side == nullptr) continue;
        if (isUnderPrefix(*side, folder.written)) return true;
        if (folder.canonical && isUnderPrefix(*side, *folder.canonical)) return true;
    }
    return false;
}

bool isUnderFolder(std::string_view path, std::string_view folder, std::string_view home) {
    // Only the process's path goes through cwdForms; the folder's text is kept whole, even if it
    // ends in " (deleted)".
    return isUnder(cwdForms(path, home), folderForms(folder, home));
}

}  // namespace vorlent::CwdResolver
