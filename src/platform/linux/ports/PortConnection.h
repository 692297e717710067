#pragma once

// One Unix-socket connection between a send right and a receive right, shared by the
// rights that use it in turn (a service's waiting set, the send-once right of a request
// taken from it, a client's send right and its reply port), with the image its peer ran
// when it was made or taken in, and a moment before which nothing was sent on it.

#include <cstdint>

#include "platform/linux/ports/ConnectorImage.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {

class PortConnection {
  public:
    PortConnection(UniqueFd descriptor, ConnectorImage peer, int64_t bornAfterNs = 0)
        : fd_(std::move(descriptor)), peer_(peer), bornAfterNs_(bornAfterNs) {}
    PortConnection(const PortConnection&) = delete;
    PortConnection& operator=(const PortConnection&) = delete;

    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] const ConnectorImage& peer() const { return peer_; }
    // CLOCK_BOOTTIME (ns) before the connection existed; 0 when not known.
    [[nodiscard]] int64_t bornAfterNs() const { return bornAfterNs_; }

  private:
    const UniqueFd fd_;
    const ConnectorImage peer_;
    const int64_t bornAfterNs_;
};

}  // namespace platform
