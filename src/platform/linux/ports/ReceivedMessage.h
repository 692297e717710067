#pragma once

// How a received datagram is presented to the receiver, as the kernel presents a message:
// the header rewritten (the reply right under its new local name, the receiving port, the
// received size) and the audit trailer written behind the message at its size rounded up
// to a multiple of 4. The wire carries the header as the sender gave it.

#include <cstdint>

#include "platform/AuditToken.h"
#include "platform/MachPorts.h"

namespace platform {

struct ReceivedMessage {
    uint32_t size = 0;                      // bytes of the datagram
    MachPortName replyName = MACH_PORT_NULL;  // the send-once right it brought, if any
    MachPortName receivedOn = MACH_PORT_NULL;
    uint32_t sequence = 0;
    AuditToken sender{};
};

[[nodiscard]] constexpr uint32_t alignToWord(uint64_t n) {
    return static_cast<uint32_t>((n + 3) & ~uint64_t{3});
}

// Rewrites the header of the datagram in `buffer` and appends the trailer. The buffer
// holds at least alignToWord(size) + kMachMsgAuditTrailerSize bytes.
void presentReceivedMessage(uint8_t* buffer, const ReceivedMessage& message);

}  // namespace platform
