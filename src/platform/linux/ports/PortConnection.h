#pragma once

// One Unix-socket connection between a send right and a receive right, shared by the
// rights that use it in turn (a service's waiting set, the send-once right of a request
// taken from it, a client's send right and its reply port). A client's connection also
// holds the service's process as it was recorded when the connection was made (replies
// count only from it), the token that service handed this process, and the request that
// waits for its reply, sent again when the service hands over a new token instead.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/MachPorts.h"
#include "platform/Mutex.h"
#include "platform/linux/ports/PortToken.h"
#include "platform/linux/ports/SeqPacketSocket.h"
#include "platform/linux/sys/PeerProcess.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {

// The token one service handed this process, shared by every connection to it.
struct TokenCell {
    Mutex mutex;
    PortToken token QVD_GUARDED_BY(mutex);
};

class PortConnection {
  public:
    explicit PortConnection(UniqueFd descriptor, std::shared_ptr<const PeerProcess> peer = nullptr,
                            std::shared_ptr<TokenCell> token = nullptr)
        : fd_(std::move(descriptor)), peer_(std::move(peer)), token_(std::move(token)) {}
    PortConnection(const PortConnection&) = delete;
    PortConnection& operator=(const PortConnection&) = delete;

    [[nodiscard]] int fd() const { return fd_.get(); }
    // The service's process, on a client's connection.
    [[nodiscard]] const std::shared_ptr<const PeerProcess>& peer() const { return peer_; }

    // Sends `message` with this process's token for the service behind it; a request that
    // waits for its reply is kept until then.
    [[nodiscard]] MachMsgReturn sendRequest(const uint8_t* message, uint32_t size,
                                            bool awaitsReply,
                                            std::optional<PortClock::time_point> deadline);
    // The service handed over a token in place of the reply: kept for every later message,
    // and the waiting request sent again with it. False when there is nothing to send
    // again, or it was sent again too often.
    bool acceptToken(const PortToken& token);
    // No token notice will want the last request sent again: it went with a token, or to
    // this very process, whose service needs none.
    [[nodiscard]] bool needsNoResend();

  private:
    const UniqueFd fd_;
    const std::shared_ptr<const PeerProcess> peer_;
    const std::shared_ptr<TokenCell> token_;
    Mutex mutex_;
    std::vector<uint8_t> pending_ QVD_GUARDED_BY(mutex_);
    int resent_ QVD_GUARDED_BY(mutex_) = 0;
    bool sentWithToken_ QVD_GUARDED_BY(mutex_) = false;
};

}  // namespace platform
