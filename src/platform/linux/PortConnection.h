#pragma once

// One Unix-socket connection between a send right and a receive right, shared by the
// rights that use it in turn (a service's waiting set, the send-once right of a request
// taken from it, a client's send right and its reply port).

#include "platform/linux/UniqueFd.h"

namespace platform {

class PortConnection {
  public:
    explicit PortConnection(UniqueFd descriptor) : fd_(std::move(descriptor)) {}
    PortConnection(const PortConnection&) = delete;
    PortConnection& operator=(const PortConnection&) = delete;

    [[nodiscard]] int fd() const { return fd_.get(); }

  private:
    const UniqueFd fd_;
};

}  // namespace platform
