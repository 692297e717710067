#pragma once

#include <string>

#include "platform/FileManager.h"
#include "platform/linux/desktop/FreedesktopTrash.h"
#include "platform/linux/sys/XdgDirectories.h"

namespace platform {

// Files on Linux: the freedesktop.org Trash, and the helper's XDG cache and state folders as
// the per-user folders to clean.
class LinuxFileManager final : public FileManager {
  public:
    explicit LinuxFileManager(EnvironmentLookup env = XdgDirectories::processEnvironment());

    std::string homeDirectory() override;
    bool fileExistsAtPath(const std::string& path) override;
    bool isExecutableFileAtPath(const std::string& path) override;
    bool removeItemAtPath(const std::string& path, std::string& errorDescription) override;
    bool trashItemAtPath(const std::string& path, std::optional<std::string>& resultingPath,
                         std::string& errorDescription) override;
    std::vector<std::string> systemCleanupPaths(std::string_view bundleIdentifier) override;
    std::optional<std::string> resolvedPath(const std::string& path) override;

  private:
    EnvironmentLookup env_;
    FreedesktopTrash trash_;
};

}  // namespace platform
