/*
 * Switches on the kernel's per-message records for a socket and reads one datagram together with
 * them. The two enabling calls decide which control messages arrive; the read then copies
 * whichever it finds into the result. A missing record is no error: the sender stays not present,
 * or the queueing time stays empty, and the caller has to check.
 */
#include "platform/linux/ports/SenderCredentials.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/sys/ClockNs.h"

namespace platform {

SysStatus enableSenderCredentials(int fd) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        return SysError::fromErrno("SO_PASSCRED");
    return {};
}

SysStatus enableArrivalStamps(int fd) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
        return SysError::fromErrno("SO_TIMESTAMPNS");
    return {};
}

SysResult<ReceivedDatagram> receiveDatagram(int fd, uint8_t* buffer, size_t limit) {
    // Room for both records at once; with less, the kernel would cut the control data short and
    // one could be lost.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(timespec))];
    iovec iov{buffer, limit};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // A stamp at or after this moment was made by the read itself: the message was queued
    // before the socket asked for stamps (sent before it was accepted).
    const int64_t readStartedNs = realtimeNs();
    ssize_t got;
    do {
        // MSG_TRUNC makes the call return the full length: a 100-byte datagram read with a limit
        // of 64 stores 64 bytes but reports 100, so callers must compare the size with their
        // limit.
        got = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return SysError::fromErrno("recvmsg");
    ReceivedDatagram datagram;
    datagram.size = static_cast<size_t>(got);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred{};
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            datagram.sender.present = true;
            datagram.sender.pid = cred.pid;
            datagram.sender.uid = cred.uid;
            datagram.sender.gid = cred.gid;
        } else if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            const int64_t ns = int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec;
            // With a read started at 1000, a stamp of 990 is kept and one of 1000 is dropped.
            if (ns != 0 && ns < readStartedNs)
                datagram.queuedAtNs = ns;
        }
    }
    return datagram;
}

}  // namespace platform
