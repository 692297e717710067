#pragma once

// One Unix-socket connection between a send right and a receive right, shared by the
// rights that use it in turn (a service's waiting set, the send-once right of a request
// taken from it, a client's send right and its reply port).

#include <optional>

#include "platform/AuditToken.h"
#include "platform/Mutex.h"
#include "platform/linux/UniqueFd.h"

namespace platform {

class PortConnection {
  public:
    explicit PortConnection(UniqueFd descriptor) : fd_(std::move(descriptor)) {}
    PortConnection(const PortConnection&) = delete;
    PortConnection& operator=(const PortConnection&) = delete;

    [[nodiscard]] int fd() const { return fd_.get(); }

    // The peer's token, read once per connection.
    std::optional<AuditToken> token();

  private:
    const UniqueFd fd_;
    Mutex tokenMutex_;
    std::optional<AuditToken> cachedToken_ QVD_GUARDED_BY(tokenMutex_);
};

}  // namespace platform
