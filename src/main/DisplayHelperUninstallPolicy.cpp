/*
 * Turns paths into one canonical text form and then decides by suffix, prefix and substring tests
 * whether a bundle may be trashed, counts as installed, or which per-user files belong to it. The
 * public checks go through the one-argument standardizedPath first, so the tests meet no "..",
 * doubled slash or trailing slash. A path that cannot be made absolute gives false or an empty
 * list, so doubt ends in nothing being removed.
 */
#include "main/DisplayHelperUninstallPolicy.h"

#include "platform/ProcessInfo.h"

namespace DisplayHelperUninstallPolicy {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view piece) {
    return s.find(piece) != std::string_view::npos;
}

// The directory with exactly one slash after it, so that "/Users/me" covers "/Users/me/x"
// but not "/Users/me2/x", and "/" covers everything.
std::string withTrailingSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/')
        dir.push_back('/');
    return dir;
}

}  // namespace

std::string standardizedPath(std::string_view path, std::string_view currentDirectory) {
    // The views point into `path` and `currentDirectory`, which both outlive this call; the result
    // is built as a new string.
    std::vector<std::string_view> segments;
    auto consume = [&segments](std::string_view text) {
        size_t i = 0;
        // The bound is inclusive, so a text ending in a slash yields one last empty segment, which
        // is dropped below.
        while (i <= text.size()) {
            size_t end = text.find('/', i);
            if (end == std::string_view::npos)
                end = text.size();
            std::string_view segment = text.substr(i, end - i);
            // For "../b/./c" against "/home/a", ".." pops "a" and "." is skipped, which gives
            // "/home/b/c".
            if (segment == "..") {
                if (!segments.empty())
                    segments.pop_back();
            } else if (!segment.empty() && segment != ".") {
                segments.push_back(segment);
            }
            i = end + 1;
        }
    };
    if (path.empty() || path.front() != '/')
        consume(currentDirectory);
    consume(path);

    std::string result;
    for (std::string_view segment : segments) {
        result.push_back('/');
        result.append(segment);
    }
    if (result.empty())
        result.push_back('/');  // the root
    return result;
}

std::optional<std::string> standardizedPath(std::string_view path) {
    if (!path.empty() && path.front() == '/')
        return standardizedPath(path, "/");
    std::optional<std::string> cwd = platform::currentDirectory();
    if (!cwd)
        return std::nullopt;
    return standardizedPath(path, *cwd);
}

bool canTrashBundle(std::string_view at, std::string_view homeDirectory) {
    std::optional<std::string> p = standardizedPath(at);
    if (!p)
        return false;
    if (!endsWith(*p, ".app"))
        return false;
    // Refusals come before the permissions below, so a home directory on another volume does not
    // make its bundles trashable.
    if (startsWith(*p, "/Volumes/"))
        return false;
    if (startsWith(*p, "/System/"))
        return false;
    if (contains(*p, "/AppTranslocation/"))
        return false;
    if (startsWith(*p, "/Applications/"))
        return true;
    // This must be tested before standardising: an empty path would resolve to the current
    // directory, and bundles below that would then pass as lying in the home.
    if (homeDirectory.empty())
        return false;
    std::optional<std::string> h = standardizedPath(homeDirectory);
    return h && startsWith(*p, withTrailingSlash(*h));
}

bool canTrashBundle(const PathForms& bundle, const PathForms& homeDirectory) {
    if (canTrashBundle(bundle.written, homeDirectory.written))
        return true;
    // A missing resolved form on either side means no second chance. A written path is not
    // compared with a resolved one.
    return bundle.resolved && homeDirectory.resolved &&
           canTrashBundle(*bundle.resolved, *homeDirectory.resolved);
}

bool isBundlePath(std::string_view path) {
    std::optional<std::string> p = standardizedPath(path);
    return p && endsWith(*p, ".app");
}

bool isValidInstalledBundlePath(std::string_view path) {
    std::optional<std::string> p = standardizedPath(path);
    if (!p)
        return false;
    if (!endsWith(*p, ".app"))
        return false;
    for (std::string_view piece : {"/.Trash/", "/.Trashes/", "/AppTranslocation/"}) {
        if (contains(*p, piece))
            return false;
    }
    // On macOS /tmp and /var are links into /private. Links are not followed here, so both
    // spellings are listed.
    for (std::string_view prefix : {"/Volumes/", "/private/var/folders/", "/var/folders/", "/tmp/",
                                    "/private/tmp/", "/var/tmp/"}) {
        if (startsWith(*p, prefix))
            return false;
    }
    return true;
}

std::vector<std::string> cleanupPaths(std::string_view bundleIdentifier,
                                      std::string_view homeDirectory) {
    // "." would make "Caches/" + id the shared Caches folder itself, and ".." the whole Library.
    // The NUL piece needs its explicit length: as a plain literal it would be an empty view, which
    // is found in any text, and every identifier would be refused.
    if (bundleIdentifier.empty() || bundleIdentifier == "." || bundleIdentifier == ".." ||
        contains(bundleIdentifier, "/") || contains(bundleIdentifier, std::string_view("\0", 1))) {
        return {};
    }
    if (homeDirectory.empty())
        return {};
    std::optional<std::string> home = standardizedPath(homeDirectory);
    if (!home)
        return {};
    std::string library = withTrailingSlash(*home) + "Library/";
    std::string id(bundleIdentifier);
    return {
        library + "Preferences/" + id + ".plist",
        library + "Caches/" + id,
        library + "Saved Application State/" + id + ".savedState",
        library + "HTTPStorages/" + id,
    };
}

}  // namespace DisplayHelperUninstallPolicy
