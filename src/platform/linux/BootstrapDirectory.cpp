/*
 * Chooses the directory from the override, an absolute XDG_RUNTIME_DIR or a per-user folder under
 * /tmp, in that order, and accepts it only if the effective user owns it and nobody else has
 * access.
 */
#include "platform/linux/BootstrapDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

bool isPrivateDirectory(const std::string& path) {
    struct stat st {};
    // lstat does not follow a final symbolic link, so a link is refused.
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<std::string> bootstrapDirectory(const std::optional<std::string>& override) {
    std::string dir;
    if (override) {
        dir = *override;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
               runtime != nullptr && runtime[0] == '/') {
        dir = runtime;
    } else {
        dir = "/tmp/qvd-" + std::to_string(::geteuid());
        // An existing entry is fine here; isPrivateDirectory() decides below.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return std::nullopt;
    }
    // With a trailing slash lstat would follow a link. A lone "/" stays.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir.empty() || !isPrivateDirectory(dir))
        return std::nullopt;
    return dir;
}

}  // namespace platform
