#pragma once

// The image (the version of the executable file) that the process at the other end of a
// connection ran when the connection was made or taken in. Linux keeps a process's pid
// and start time across exec, and a message names only the process that sent it, not the
// image that ran in it then: a process can send and exec a signed program before the
// message is read. So a message counts only when its sender, as it is read, runs the
// image the connection's maker ran when it was taken in; a sender that runs another one
// exec'd since, or is another program using the connection.
//
// Cost: two system calls when recorded, one per message compared.

#include <sys/types.h>

#include <optional>

#include "platform/linux/sys/FileIdentity.h"
#include "platform/linux/sys/ProcessImages.h"

namespace platform {

class ConnectorImage {
  public:
    // Nothing recorded: no sender matches.
    ConnectorImage() = default;

    // The peer of a connected or accepted Unix socket, as its kernel credentials name it.
    // Images are read through `images` when given.
    [[nodiscard]] static ConnectorImage ofPeer(int socketFd, ProcessImages* images = nullptr);
    // The process `pid` (tests).
    [[nodiscard]] static ConnectorImage ofProcess(pid_t pid, ProcessImages* images = nullptr);
    // `pid`, seen running `image`.
    [[nodiscard]] static ConnectorImage seen(pid_t pid, FileIdentity image);
    // `pid` as `look` found it; read through `images` when there was no look.
    [[nodiscard]] static ConnectorImage looked(pid_t pid,
                                               const std::optional<ProcessImages::Sender>& look,
                                               ProcessImages* images);
    // The pid of a connected or accepted Unix socket's peer (its kernel credentials); 0
    // when it has none.
    [[nodiscard]] static pid_t peerPid(int socketFd);

    // The process `sender` runs the recorded image now. False when either image cannot
    // be read: a process whose image is hidden, or that has gone, proves nothing.
    [[nodiscard]] bool isRunBy(pid_t sender, ProcessImages* images = nullptr) const {
        return imageRunBy(sender, images).has_value();
    }
    // The same, answering with the image seen: what `sender` runs now, when it is the
    // recorded one.
    [[nodiscard]] std::optional<FileIdentity> imageRunBy(pid_t sender,
                                                         ProcessImages* images = nullptr) const;

    // Who made the connection (its pid then) and the image recorded.
    [[nodiscard]] pid_t maker() const { return maker_; }
    [[nodiscard]] const std::optional<FileIdentity>& image() const { return image_; }

  private:
    pid_t maker_ = 0;
    std::optional<FileIdentity> image_;
};

}  // namespace platform
