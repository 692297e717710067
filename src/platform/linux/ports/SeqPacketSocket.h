#pragma once

// The socket calls beneath the port layer: a Unix-domain SOCK_SEQPACKET connection or
// listener, one datagram sent whole or not at all, and what a send error means as a
// message result. Every descriptor is non-blocking and close-on-exec.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/MachPorts.h"
#include "platform/linux/sys/SysResult.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {

using PortClock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(), 0 when it has passed.
[[nodiscard]] int remainingMilliseconds(PortClock::time_point deadline);

// A connection to the socket at `path`. Never waits: a listener whose backlog is full
// answers EAGAIN at once, where a blocking connect would wait until it accepts.
[[nodiscard]] SysResult<UniqueFd> connectSeqPacket(const std::string& path);
// A socket bound to `path` and listening with `backlog`.
[[nodiscard]] SysResult<UniqueFd> listenSeqPacket(const std::string& path, int backlog);

// How a failed send (errno) reads as a message result.
[[nodiscard]] MachMsgReturn sendErrorFor(int error);
// One datagram, waiting for room until the deadline (or forever without one).
[[nodiscard]] MachMsgReturn sendDatagram(int fd, const uint8_t* data, size_t size,
                                         std::optional<PortClock::time_point> deadline);
// The same, made of `data` followed by `tail`.
[[nodiscard]] MachMsgReturn sendDatagram(int fd, const uint8_t* data, size_t size,
                                         const uint8_t* tail, size_t tailSize,
                                         std::optional<PortClock::time_point> deadline);
// The message a receiver finds when a send-once right to its port is destroyed unused.
void sendSendOnceNotification(int fd);

// Without waiting: data (or a hang-up) is there to read.
[[nodiscard]] bool socketReadable(int fd);
// Without waiting: a message is there to read (an end of the connection is not one).
[[nodiscard]] bool socketHasData(int fd);
// Without waiting: the peer has gone.
[[nodiscard]] bool socketHungUp(int fd);

}  // namespace platform
