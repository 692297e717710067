/*
 * Records the pid that made a connection and the identity of its executable, then compares that
 * identity with what a message's sender runs. A peer socket, an earlier look and a bare pid all
 * end in the same two fields. An image that cannot be read leaves image_ empty, and then no sender
 * matches.
 */
#include "platform/linux/ports/ConnectorImage.h"

#include <sys/socket.h>

namespace platform {
namespace {

// One stat of the executable: the file the kernel runs in the process, not its path.
std::optional<FileIdentity> imageOf(pid_t pid, ProcessImages* images) {
    return images != nullptr ? images->imageOf(pid) : ProcessImages::imageOfUncached(pid);
}

}  // namespace

pid_t ConnectorImage::peerPid(int socketFd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // An answer of another size than the struct cannot be relied on, so it counts as no peer.
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return 0;
    return cred.pid;
}

ConnectorImage ConnectorImage::ofPeer(int socketFd, ProcessImages* images) {
    const pid_t pid = peerPid(socketFd);
    if (pid <= 0)
        return {};
    return ofProcess(pid, images);
}

ConnectorImage ConnectorImage::seen(pid_t pid, FileIdentity image) {
    ConnectorImage recorded;
    recorded.maker_ = pid;
    recorded.image_ = image;
    return recorded;
}

ConnectorImage ConnectorImage::looked(pid_t pid, const std::optional<ProcessImages::Sender>& look,
                                      ProcessImages* images) {
    // An earlier look already holds the image, which spares reading it again.
    return look ? seen(pid, look->image) : ofProcess(pid, images);
}

ConnectorImage ConnectorImage::ofProcess(pid_t pid, ProcessImages* images) {
    ConnectorImage recorded;
    recorded.maker_ = pid;
    recorded.image_ = imageOf(pid, images);
    return recorded;
}

std::optional<FileIdentity> ConnectorImage::imageRunBy(pid_t sender,
                                                       ProcessImages* images) const {
    if (!image_)
        return std::nullopt;
    std::optional<FileIdentity> now = imageOf(sender, images);
    // Only the image is compared, not the pid, so another process running the same executable
    // matches too.
    if (!now || *now != *image_)
        return std::nullopt;
    return now;
}

}  // namespace platform
