/*
 * Creates a folder path from the outermost parent inwards, then checks what stands at its end.
 */
#include "platform/linux/sys/Directories.h"

#include <sys/stat.h>

#include <cerrno>

namespace platform {

SysStatus makeDirectories(const std::string& path, mode_t mode) {
    if (path.empty())
        return SysError{ENOENT, "empty folder path"};
    std::size_t pos = 0;
    // For "/a/b" this makes "/a", then "/a/b". Searching from pos + 1 skips the leading slash.
    // EEXIST passes even for a plain file; the final stat catches that.
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return SysError::fromErrno("cannot create " + partial);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return SysError::fromErrno("cannot create " + path);
    if (!S_ISDIR(st.st_mode))
        return SysError{ENOTDIR, "cannot create " + path};
    return {};
}

}  // namespace platform
