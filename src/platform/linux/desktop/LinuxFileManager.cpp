/*
 * Answers file queries with POSIX calls, deletes through std::filesystem and hands trashing to
 * trash_. The environment lookup in env_ supplies the home and XDG folders and the language of
 * removal errors. Removal and trashing report failure as false with a text, while path resolution
 * gives nullopt.
 */
#include "platform/linux/desktop/LinuxFileManager.h"

#include "platform/linux/desktop/EnvironmentLocale.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace platform {

LinuxFileManager::LinuxFileManager(EnvironmentLookup env) : env_(env), trash_(env) {}

std::string LinuxFileManager::homeDirectory() {
    return XdgDirectories::homeDirectory(env_);
}

bool LinuxFileManager::fileExistsAtPath(const std::string& path) {
    struct stat st {};
    // lstat does not follow the last link, so a dangling symbolic link still counts as existing. A
    // failed lookup of any kind reads as absent.
    return ::lstat(path.c_str(), &st) == 0;
}

bool LinuxFileManager::isExecutableFileAtPath(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a program qualifies. The regular-file test is needed
    // because X_OK also succeeds on a searchable directory.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

bool LinuxFileManager::removeItemAtPath(const std::string& path, std::string& errorDescription) {
    std::error_code ec;
    // remove_all does not follow symbolic links.
    std::filesystem::remove_all(path, ec);
    // A path that does not exist sets no error, so removing it again succeeds.
    if (ec) {
        errorDescription = EnvironmentLocale::describeErrno(env_, ec.value());
        return false;
    }
    return true;
}

bool LinuxFileManager::trashItemAtPath(const std::string& path,
                                       std::optional<std::string>& resultingPath,
                                       std::string& errorDescription) {
    std::string result;
    if (!trash_.trashItem(path, result, errorDescription))
        return false;
    // Assigned only on success; after a failure the caller's value is untouched.
    resultingPath = result;
    return true;
}

std::vector<std::string> LinuxFileManager::systemCleanupPaths(std::string_view bundleIdentifier) {
    // Never the shared folders themselves.
    if (bundleIdentifier.empty() || bundleIdentifier.find('/') != std::string_view::npos ||
        bundleIdentifier == "." || bundleIdentifier == "..") {
        return {};
    }
    std::vector<std::string> paths;
    for (const std::string& base :
         {XdgDirectories::cacheHome(env_), XdgDirectories::stateHome(env_)}) {
        // An unknown base is skipped, since joining it would give "/<identifier>" at the root of
        // the file system.
        if (!base.empty())
            paths.push_back(base + "/" + std::string(bundleIdentifier));
    }
    return paths;
}

std::optional<std::string> LinuxFileManager::resolvedPath(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, hence the free deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved)
        return std::nullopt;
    return std::string(resolved.get());
}

}  // namespace platform
