#pragma once

// Path rules that keep the uninstall from touching anything it should not. They only compute
// on path text; every input is standardised first (see standardizedPath).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace DisplayHelperUninstallPolicy {

// Lexical standardisation: absolute (a relative path is taken against `currentDirectory`),
// "." and ".." segments resolved (".." at the root stays at the root), repeated slashes
// folded, no trailing slash except for "/" itself. Symbolic links are not followed.
std::string standardizedPath(std::string_view path, std::string_view currentDirectory);

// The same against the process's current directory; absent when the path is relative and
// the current directory cannot be known.
std::optional<std::string> standardizedPath(std::string_view path);

// Whether the bundle at `at` may be moved to the Trash: an ".app" under "/Applications/" or
// under the home directory, never on another volume, in the system or translocated.
// An empty home directory counts as none.
bool canTrashBundle(std::string_view at, std::string_view homeDirectory);

// A path as written and, when known, with its symbolic links followed.
struct PathForms {
    std::string written;
    std::optional<std::string> resolved;
};

// The same rule, comparing like with like: the written bundle path against the written home,
// and the resolved one against the resolved home. A home that is a link (or lies under one,
// such as a linked /home) thus still holds the bundle found through /proc/self/exe.
bool canTrashBundle(const PathForms& bundle, const PathForms& homeDirectory);

// Whether the path is an application bundle at all (an ".app" folder); anything else is a
// program installed some other way, such as by a package manager.
bool isBundlePath(std::string_view path);

// Whether `path` looks like a properly installed copy of the application: an ".app" that is
// not in a trash, translocated, on another volume or in a temporary folder.
bool isValidInstalledBundlePath(std::string_view path);

// The per-user files of the application, in this order: its preferences file, caches folder,
// saved application state and HTTP storages. Empty when the identifier is empty or is no
// single path component (it could then name a shared folder), or when the home directory is
// empty or cannot be made absolute.
std::vector<std::string> cleanupPaths(std::string_view bundleIdentifier,
                                      std::string_view homeDirectory);

}  // namespace DisplayHelperUninstallPolicy
