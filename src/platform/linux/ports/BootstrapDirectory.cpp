/*
 * Picks the folder for the service sockets and returns it once it proves to be a real, private
 * directory of this user. Only the /tmp fallback is created here; an override or runtime folder
 * must already exist.
 */
#include "platform/linux/ports/BootstrapDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

SysStatus checkPrivateDirectory(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return SysError::fromErrno("socket folder " + path);
    if (!S_ISDIR(st.st_mode))
        return SysError{ENOTDIR, "socket folder " + path};
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return SysError{EPERM, "socket folder " + path + " is not private to this user"};
    return {};
}

}  // namespace

SysResult<std::string> bootstrapDirectory(const std::optional<std::string>& override) {
    std::string dir;
    if (override) {
        dir = *override;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
               runtime != nullptr && runtime[0] == '/') {
        dir = runtime;
    } else {
        dir = "/tmp/qvd-" + std::to_string(::geteuid());
        // An existing folder is accepted for now: /tmp is shared, so checkPrivateDirectory below
        // decides whether it is really this user's.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return SysError::fromErrno("create socket folder " + dir);
    }
    // A trailing slash would make lstat follow a link and pass it as a directory.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir.empty())
        return SysError{EINVAL, "empty socket folder"};
    if (auto checked = checkPrivateDirectory(dir); !checked)
        return checked.error();
    return dir;
}

}  // namespace platform
