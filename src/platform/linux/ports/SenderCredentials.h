#pragma once

// Who sent each datagram, as the kernel records it at the send: the sender's pid, uid
// and gid (SCM_CREDENTIALS) and a pidfd of the sending process (SCM_PIDFD), so the
// identity checked is the actual sender of that message, not whoever connected the
// socket or holds it now. Also the kernel's arrival stamp, which orders messages across
// connections as one port queue would.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/AuditToken.h"
#include "platform/linux/ports/ConnectorImage.h"
#include "platform/linux/sys/ExecutableSightings.h"
#include "platform/linux/ports/SenderStartTimes.h"
#include "platform/linux/sys/SysResult.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {

struct SenderRecord {
    bool present = false;  // the kernel attached credentials
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    UniqueFd pidfd;  // of the sending process; invalid when it had gone already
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
// Also a pidfd of the sender, to every datagram read from `fd` from now on, also those
// queued already. Needed for senders not known to have started before the connection.
[[nodiscard]] SysStatus enableSenderPidfds(int fd);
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

// The audit token of a message's sender: its credentials, and the session and start time
// of the process that has the sender's pid now, when that process started before the
// connection was made (`bornAfterNs`, CLOCK_BOOTTIME; 0 when not known), read through
// `images`. Otherwise those of the process its pidfd names, read while that process is
// known to be the one the pid stands for (or remembered in `known` from an earlier
// message of that process). Start time 0 (no check can then pass) when the sender has
// gone, or when it does not run the image `connector` recorded for the connection the
// message came on. The image seen is noted in `sightings`, when given, for the identity
// check that follows. `seenNow`, when given, is that process just looked at, after the
// read (the connection's maker, as it was taken in), its start read unless the message
// came with a pidfd.
[[nodiscard]] AuditToken senderAuditToken(const SenderRecord& sender, SenderStartTimes& known,
                                          const ConnectorImage& connector, int64_t bornAfterNs = 0,
                                          ProcessImages* images = nullptr,
                                          ExecutableSightings* sightings = nullptr,
                                          const std::optional<ProcessImages::Sender>& seenNow = {});

}  // namespace platform
