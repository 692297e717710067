/*
 * Sends requests over one connection and repeats a kept one when the service hands over a token.
 * sendRequest attaches the current token and keeps a copy if a reply is awaited; acceptToken
 * stores the new token and sends that copy with it. The token cell and the connection state have
 * separate locks, neither held while sending.
 */
#include "platform/linux/ports/PortConnection.h"

#include "platform/ProcessInfo.h"
#include "platform/linux/ports/SeqPacketSocket.h"

namespace platform {
namespace {

// A service that keeps handing over new tokens is not believed for ever.
constexpr int kMaxResends = 2;

}  // namespace

MachMsgReturn PortConnection::sendRequest(const uint8_t* message, uint32_t size, bool awaitsReply,
                                          std::optional<PortClock::time_point> deadline) {
    PortToken token;
    if (token_) {
        MutexLock lock(token_->mutex);
        token = token_->token;
    }
    {
        MutexLock lock(mutex_);
        sentWithToken_ = !token.empty();
        // A new request starts a fresh count, so earlier resends don't use up its allowance.
        if (awaitsReply) {
            pending_.assign(message, message + size);
            resent_ = 0;
        }
    }
    const auto envelope = envelopeFor(token);
    return sendDatagram(fd_.get(), message, size, envelope.data(), envelope.size(), deadline);
}

bool PortConnection::acceptToken(const PortToken& token) {
    if (token_) {
        MutexLock lock(token_->mutex);
        token_->token = token;
    }
    std::vector<uint8_t> again;
    {
        MutexLock lock(mutex_);
        // Tokens one and two resend; a third makes resent_ 3, above 2, and fails. The token stays
        // stored for later sends even then.
        if (pending_.empty() || ++resent_ > kMaxResends)
            return false;
        again = pending_;
    }
    {
        MutexLock lock(mutex_);
        sentWithToken_ = true;
    }
    const auto envelope = envelopeFor(token);
    // The request went out a moment ago; room for it again is there or soon.
    return sendDatagram(fd_.get(), again.data(), again.size(), envelope.data(), envelope.size(),
                        PortClock::now() + std::chrono::milliseconds(100)) == MACH_MSG_SUCCESS;
}

}  // namespace platform

namespace platform {

bool PortConnection::needsNoResend() {
    if (peer_ && peer_->pid() == currentProcessId())
        return true;
    MutexLock lock(mutex_);
    return sentWithToken_;
}

}  // namespace platform
