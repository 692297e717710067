#pragma once

// The file operations the uninstall needs (NSFileManager, NSHomeDirectory).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class FileManager {
  public:
    virtual ~FileManager() = default;

    virtual std::string homeDirectory() = 0;
    virtual bool fileExistsAtPath(const std::string& path) = 0;
    virtual bool isExecutableFileAtPath(const std::string& path) = 0;
    // Removes a file or a whole folder (without following symbolic links).
    virtual bool removeItemAtPath(const std::string& path, std::string& errorDescription) = 0;
    // trashItemAtURL:resultingItemURL:error: with paths. `resultingPath` gets the item's
    // place in the Trash when the move reports one.
    virtual bool trashItemAtPath(const std::string& path, std::optional<std::string>& resultingPath,
                                 std::string& errorDescription) = 0;
    // Per-user folders of this system that belong to the application besides those the
    // uninstall rules name (caches and saved state kept elsewhere than the Library folder).
    virtual std::vector<std::string> systemCleanupPaths(std::string_view bundleIdentifier) = 0;
    // The path with every symbolic link followed; none when it cannot be resolved.
    virtual std::optional<std::string> resolvedPath(const std::string& /*path*/) {
        return std::nullopt;
    }
};

}  // namespace platform
