/*
 * Reads the peer's audit token once and caches it under a lock; a failed read is retried.
 */
#include "platform/linux/PortConnection.h"

#include "platform/linux/PeerCredentials.h"

namespace platform {

std::optional<AuditToken> PortConnection::token() {
    MutexLock lock(tokenMutex_);
    if (!cachedToken_)
        cachedToken_ = peerAuditToken(fd_.get());
    return cachedToken_;
}

}  // namespace platform
