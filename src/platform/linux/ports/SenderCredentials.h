#pragma once

// Who sent each datagram, as the kernel records it at the send: the sender's pid, uid and
// gid (SCM_CREDENTIALS), so the identity checked is that of the actual sender of that
// message, not of whoever connected the socket or holds it now. Also the kernel's queueing
// stamp, which orders messages across connections as one port queue would, and tells a
// reply queued before its sender's program was read.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/linux/sys/SysResult.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {

struct SenderRecord {
    bool present = false;  // the kernel attached credentials
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

struct ReceivedDatagram {
    size_t size = 0;  // the whole datagram's size, also when more than fitted
    SenderRecord sender;
    // Kernel receive-queue time (CLOCK_REALTIME, ns), when the socket stamps arrivals and
    // the stamp was made when the message was queued, not when it was read.
    std::optional<int64_t> queuedAtNs;
};

// Asks the kernel to attach the sender's credentials to every datagram read from `fd` (an
// accepted socket inherits this from its listener).
[[nodiscard]] SysStatus enableSenderCredentials(int fd);
// Asks the kernel to stamp each datagram with its queueing time.
[[nodiscard]] SysStatus enableArrivalStamps(int fd);

// One datagram, without waiting. EAGAIN (as the error's code) when there is none; size 0
// for an orderly hang-up.
[[nodiscard]] SysResult<ReceivedDatagram> receiveDatagram(int fd, uint8_t* buffer,
                                                          size_t limit);

// A read (`read` makes one) whose hang-up is sure. A non-blocking read can find the queue
// empty, then the peer's end shut, and answer 0 though the peer sent just before it shut
// its end; unless the end was seen before this read began, a second read is sure.
template <typename Read>
[[nodiscard]] SysResult<ReceivedDatagram> receiveSettled(bool endSeenBefore, Read&& read) {
    auto got = read();
    if (got && got->size == 0 && !endSeenBefore)
        got = read();
    return got;
}

}  // namespace platform
