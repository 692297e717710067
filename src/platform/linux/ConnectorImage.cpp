/*
 * Records which executable file a process runs and later tells whether a given pid runs that same
 * file, unchanged. A failed lookup leaves the record empty, and an empty record matches no
 * process.
 */
#include "platform/linux/ConnectorImage.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>

namespace platform {
namespace {

// One stat of /proc/<pid>/exe: the file the kernel runs in the process, not its path.
std::optional<FileIdentity> imageOf(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    // The longest path, "/proc/2147483647/exe", takes 21 bytes with its terminator.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
    struct stat status {};
    if (::fstatat(AT_FDCWD, path, &status, 0) != 0)
        return std::nullopt;
    return FileIdentity::of(status);
}

}  // namespace

ConnectorImage ConnectorImage::ofPeer(int socketFd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return {};
    return ofProcess(cred.pid);
}

ConnectorImage ConnectorImage::ofProcess(pid_t pid) {
    ConnectorImage recorded;
    recorded.image_ = imageOf(pid);
    return recorded;
}

std::optional<FileIdentity> ConnectorImage::imageRunBy(pid_t sender) const {
    if (!image_)
        return std::nullopt;
    std::optional<FileIdentity> now = imageOf(sender);
    // All fields are compared, so a file rewritten in place no longer matches, although its inode
    // is the same.
    if (!now || *now != *image_)
        return std::nullopt;
    return now;
}

}  // namespace platform
