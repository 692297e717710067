#pragma once

// One Unix-socket connection between a send right and a receive right, shared by the
// rights that use it in turn (a service's waiting set, the send-once right of a request
// taken from it, a client's send right and its reply port), with the image its peer ran
// when it was made or taken in.

#include "platform/linux/ConnectorImage.h"
#include "platform/linux/UniqueFd.h"

namespace platform {

class PortConnection {
  public:
    PortConnection(UniqueFd descriptor, ConnectorImage peer)
        : fd_(std::move(descriptor)), peer_(peer) {}
    PortConnection(const PortConnection&) = delete;
    PortConnection& operator=(const PortConnection&) = delete;

    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] const ConnectorImage& peer() const { return peer_; }

  private:
    const UniqueFd fd_;
    const ConnectorImage peer_;
};

}  // namespace platform
