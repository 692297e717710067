/*
 * Rewrites a datagram's header in place for its receiver and builds the trailer behind the body,
 * after reading the sender's header bits, which the rewrite overwrites.
 */
#include "platform/linux/ports/ReceivedMessage.h"

#include <cstring>

namespace platform {

void presentReceivedMessage(uint8_t* buffer, const ReceivedMessage& message) {
    const uint32_t wireBits = loadMessageWord(buffer, 0);
    const uint32_t wireRemote = MACH_MSGH_BITS_REMOTE(wireBits);
    // Either way of sending a send-once right arrives as send-once; other values, zero included,
    // are presented as a plain send right.
    const uint32_t arrivedAs = (wireRemote == MACH_MSG_TYPE_MOVE_SEND_ONCE ||
                                wireRemote == MACH_MSG_TYPE_MAKE_SEND_ONCE)
                                   ? MACH_MSG_TYPE_PORT_SEND_ONCE
                                   : MACH_MSG_TYPE_PORT_SEND;
    // Of the sender's flags only the complex bit survives; the reply disposition stays 0 when no
    // reply name came.
    const uint32_t bits =
        (wireBits & MACH_MSGH_BITS_COMPLEX) |
        MACH_MSGH_BITS(message.replyName ? MACH_MSG_TYPE_PORT_SEND_ONCE : 0, arrivedAs);
    storeMessageWord(buffer, 0, bits);
    storeMessageWord(buffer, 4, message.size);
    storeMessageWord(buffer, 8, message.replyName);
    storeMessageWord(buffer, 12, message.receivedOn);
    storeMessageWord(buffer, 16, 0);

    // A size of 37 puts the trailer at 40 and zeroes bytes 37 to 39, so no stale buffer contents
    // reach the receiver.
    const uint32_t at = alignToWord(message.size);
    std::memset(buffer + message.size, 0, at - message.size);
    storeMessageWord(buffer, at + 0, MACH_MSG_TRAILER_FORMAT_0);
    storeMessageWord(buffer, at + 4, kMachMsgAuditTrailerSize);
    storeMessageWord(buffer, at + 8, message.sequence);
    // The security token: effective uid and gid.
    storeMessageWord(buffer, at + 12, message.sender[1]);
    storeMessageWord(buffer, at + 16, message.sender[2]);
    std::memcpy(buffer + at + 20, message.sender.data(), sizeof(AuditToken));
}

}  // namespace platform
