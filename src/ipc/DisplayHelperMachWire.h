#pragma once

// The message that carries one JSON text between a client and the helper: the 24-byte
// header, a body magic equal to the message id, the payload length, the payload and zero
// padding to a multiple of 4. Also the checks every receiver applies, in this order,
// before it trusts a received message: trailer, (the receiver's own peer check), frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/AuditToken.h"
#include "platform/MachPorts.h"

namespace DisplayHelperMachWire {

inline constexpr int32_t requestMessageID = 0x51564431;  // "QVD1"
inline constexpr int32_t replyMessageID = 0x51564432;    // "QVD2"
inline constexpr uint32_t maxPayloadSize = 16384;
inline constexpr uint32_t prefixSize = 32;
inline constexpr uint32_t receiveBufferSize = 16532;
inline constexpr uint32_t auditTrailerSize = 52;
// Largest message size the frame check accepts, and largest aligned size that leaves
// room for the trailer in the receive buffer.
inline constexpr uint32_t maxFrameSize = 16420;
inline constexpr uint32_t maxAlignedSize = receiveBufferSize - auditTrailerSize;

// Option bits of the two mach_msg calls.
inline constexpr uint32_t sendOptions = 0x11;           // MACH_SEND_MSG | MACH_SEND_TIMEOUT
inline constexpr uint32_t receiveOptions = 0x03000102;  // MACH_RCV_MSG | MACH_RCV_TIMEOUT | audit

struct EncodedMessage {
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t size = 0;  // equal to msgh_size
};

// One complete message in a new buffer; nothing (and no allocation) for a payload longer
// than maxPayloadSize.
std::optional<EncodedMessage> encodeMessage(std::string_view payload, uint32_t remotePort,
                                            uint32_t localPort, uint32_t remoteBits,
                                            uint32_t localBits, int32_t msgID);

// A live send right to the service registered under `name`, of which the caller owns one
// user reference; nothing when there is no live service (every right obtained on the way
// is released).
std::optional<uint32_t> lookUpServicePort(platform::MachPorts& ports, std::string_view name);

// A zero-filled buffer of receiveBufferSize bytes, aligned for the header's words.
struct ReceiveBuffer {
    alignas(8) uint8_t bytes[receiveBufferSize];
    void clear();
};

// Trailer check on a received buffer of receiveBufferSize bytes: the sender's audit token,
// or nothing when the trailer is missing or malformed.
std::optional<platform::AuditToken> checkTrailer(const uint8_t* buffer);

// Frame check with the expected message id: the payload (a view into the buffer), or
// nothing when the frame is malformed.
std::optional<std::string_view> checkFrame(const uint8_t* buffer, int32_t expectedID);

uint32_t messageReplyPort(const uint8_t* buffer);  // msgh_remote_port of a received message

}  // namespace DisplayHelperMachWire
