/*
 * Builds and takes apart the flat messages of 32-bit words that carry the JSON, and finds the port
 * to send them to. Both ends rely on the same offsets: size at 4, id at 20, its copy at 24,
 * payload length at 28, payload from 32. The two checks each read the size word for themselves, so
 * neither leans on the other's result.
 */
#include "ipc/DisplayHelperMachWire.h"

#include <cstring>
#include <string>

#include "platform/MachPorts.h"

namespace DisplayHelperMachWire {
namespace {

// Rounds up in 64 bits, so a size word near the 32-bit limit cannot wrap to a small number:
// 0xFFFFFFFF gives 0x100000000, which checkTrailer then refuses as too large.
uint64_t align4(uint64_t n) {
    return (n + 3) & ~uint64_t{3};
}

}  // namespace

std::optional<EncodedMessage> encodeMessage(std::string_view payload, uint32_t remotePort,
                                            uint32_t localPort, uint32_t remoteBits,
                                            uint32_t localBits, int32_t msgID) {
    if (payload.size() > maxPayloadSize)
        return std::nullopt;
    const auto n = static_cast<uint32_t>(payload.size());
    // A 5-byte payload makes 37 bytes, rounded to 40 with 3 zero bytes at the end; the largest,
    // 16384, makes 16416, still under maxFrameSize.
    const auto size = static_cast<uint32_t>(align4(n + prefixSize));
    EncodedMessage message;
    message.buffer = std::make_unique<uint8_t[]>(size);  // value-initialised: zeros
    message.size = size;
    uint8_t* p = message.buffer.get();
    platform::storeMessageWord(p, 0, remoteBits | (localBits << 8));
    platform::storeMessageWord(p, 4, size);
    platform::storeMessageWord(p, 8, remotePort);
    platform::storeMessageWord(p, 12, localPort);
    platform::storeMessageWord(p, 16, 0);
    platform::storeMessageWord(p, 20, static_cast<uint32_t>(msgID));
    platform::storeMessageWord(p, 24, static_cast<uint32_t>(msgID));
    platform::storeMessageWord(p, 28, n);
    if (n > 0)
        std::memcpy(p + prefixSize, payload.data(), n);
    return message;
}

std::optional<uint32_t> lookUpServicePort(platform::MachPorts& ports, std::string_view name) {
    // The name travels NUL-terminated; one with a NUL inside would name another service.
    if (name.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string serviceName(name);
    const auto self = ports.mach_task_self();

    platform::MachPortName bootstrap = platform::MACH_PORT_NULL;
    if (ports.task_get_special_port(self, platform::TASK_BOOTSTRAP_PORT, &bootstrap) !=
            platform::KERN_SUCCESS ||
        bootstrap == platform::MACH_PORT_NULL) {
        return std::nullopt;
    }
    platform::MachPortName port = platform::MACH_PORT_NULL;
    if (ports.bootstrap_look_up(bootstrap, serviceName.c_str(), &port) != platform::KERN_SUCCESS ||
        port == platform::MACH_PORT_NULL) {
        ports.mach_port_deallocate(self, bootstrap);
        return std::nullopt;
    }
    platform::MachPortType type = 0;
    // A name can outlive its service, so the right must still be a send right and not a dead name.
    // A refused one is released here, since the caller never learns of it.
    if (ports.mach_port_type(self, port, &type) != platform::KERN_SUCCESS ||
        (type & platform::MACH_PORT_TYPE_SEND) == 0 ||
        (type & platform::MACH_PORT_TYPE_DEAD_NAME) != 0) {
        ports.mach_port_deallocate(self, port);
        ports.mach_port_deallocate(self, bootstrap);
        return std::nullopt;
    }
    ports.mach_port_deallocate(self, bootstrap);
    return port;
}

// A cleared buffer reads as size 0, which checkTrailer refuses, so bytes of an earlier message
// cannot pass for a new one.
void ReceiveBuffer::clear() {
    std::memset(bytes, 0, sizeof bytes);
}

std::optional<platform::AuditToken> checkTrailer(const uint8_t* buffer) {
    const uint64_t aligned = align4(platform::loadMessageWord(buffer, 4));
    // Bounds the trailer's offset before anything is read there: at least the 24-byte header, at
    // most 16480, which leaves the 52 bytes that the reads below need.
    if (aligned < 24 || aligned > maxAlignedSize)
        return std::nullopt;
    if (platform::loadMessageWord(buffer, aligned) != platform::MACH_MSG_TRAILER_FORMAT_0)
        return std::nullopt;
    const uint32_t trailerSize = platform::loadMessageWord(buffer, aligned + 4);
    if (trailerSize < auditTrailerSize || trailerSize > receiveBufferSize - aligned) {
        return std::nullopt;
    }
    platform::AuditToken token;
    // The token starts 20 bytes into the trailer, so a message of 40 bytes has it at offset 60.
    std::memcpy(token.data(), buffer + aligned + 20, sizeof token);
    return token;
}

std::optional<std::string_view> checkFrame(const uint8_t* buffer, int32_t expectedID) {
    const uint32_t bits = platform::loadMessageWord(buffer, 0);
    const uint32_t size = platform::loadMessageWord(buffer, 4);
    const auto id = static_cast<int32_t>(platform::loadMessageWord(buffer, 20));
    const auto magic = static_cast<int32_t>(platform::loadMessageWord(buffer, 24));
    const uint32_t length = platform::loadMessageWord(buffer, 28);
    if (size < prefixSize || size > maxFrameSize)
        return std::nullopt;
    if ((bits & platform::MACH_MSGH_BITS_COMPLEX) != 0)
        return std::nullopt;
    if (id != expectedID || magic != expectedID)
        return std::nullopt;
    if (length < 1 || length > maxPayloadSize)
        return std::nullopt;
    // Padding may follow the payload, but the payload may not run past the message: with size 40,
    // length 5 passes (37) and length 9 fails (41).
    if (uint64_t{length} + prefixSize > size)
        return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(buffer) + prefixSize, length);
}

uint32_t messageReplyPort(const uint8_t* buffer) {
    return platform::loadMessageWord(buffer, 8);
}

}  // namespace DisplayHelperMachWire
