/*
 * Opens Unix-domain sequenced-packet sockets and sends whole datagrams over them, turning errno
 * values into Mach message results. Connecting and listening share one path: build the address,
 * make the socket, then apply the system call passed in. The descriptors don't block, so a send is
 * tried first and polls only when there is no room. The probes at the end poll with a zero timeout
 * and consume nothing.
 */
#include "platform/linux/ports/SeqPacketSocket.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

SysResult<sockaddr_un> addressFor(const std::string& path) {
    sockaddr_un addr{};
    // The terminator needs a byte too: sun_path holds 108 bytes on Linux, so a path of 107
    // characters fits and one of 108 is refused instead of being cut short.
    if (path.size() >= sizeof addr.sun_path)
        return SysError{ENAMETOOLONG, "socket path " + path};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

SysResult<UniqueFd> newSocket() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return SysError::fromErrno("socket");
    return fd;
}

// A new socket connected or bound (by `call`) to path.
SysResult<UniqueFd> socketAt(const std::string& path,
                             int (*call)(int, const sockaddr*, socklen_t), const char* what) {
    auto addr = addressFor(path);
    if (!addr)
        return addr.error();
    auto fd = newSocket();
    if (!fd)
        return fd;
    if (call(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return SysError::fromErrno(what + path);
    return fd;
}

}  // namespace

int remainingMilliseconds(PortClock::time_point deadline) {
    // Rounding up turns 0.3 ms into 1, so poll isn't told to return at once while time is left.
    // The cap below keeps the count within int.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - PortClock::now()).count();
    if (left <= 0)
        return 0;
    return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

SysResult<UniqueFd> connectSeqPacket(const std::string& path) {
    return socketAt(path, ::connect, "connect ");
}

SysResult<UniqueFd> listenSeqPacket(const std::string& path, int backlog) {
    auto fd = socketAt(path, ::bind, "bind ");
    if (!fd)
        return fd;
    if (::listen(fd->get(), backlog) != 0) {
        // Taken before the unlink, which may overwrite errno. The file is ours to remove because
        // bind succeeded; a failed bind returns earlier and leaves whatever stands at the path.
        SysError error = SysError::fromErrno("listen " + path);
        ::unlink(path.c_str());
        return error;
    }
    return fd;
}

MachMsgReturn sendErrorFor(int error) {
    switch (error) {
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
        case ECONNREFUSED:
        case ENOENT:
            return MACH_SEND_INVALID_DEST;
        case EMSGSIZE:
            return MACH_SEND_TOO_LARGE;
        case ENOBUFS:
        case ENOMEM:
            return MACH_SEND_NO_BUFFER;
        default:
            return MACH_SEND_INVALID_DATA;
    }
}

MachMsgReturn sendDatagram(int fd, const uint8_t* data, size_t size,
                           std::optional<PortClock::time_point> deadline) {
    return sendDatagram(fd, data, size, nullptr, 0, deadline);
}

MachMsgReturn sendDatagram(int fd, const uint8_t* data, size_t size, const uint8_t* tail,
                           size_t tailSize, std::optional<PortClock::time_point> deadline) {
    iovec parts[2] = {{const_cast<uint8_t*>(data), size}, {const_cast<uint8_t*>(tail), tailSize}};
    msghdr msg{};
    msg.msg_iov = parts;
    // An empty tail is left out of the vector, which is how the shorter overload can pass a null
    // one.
    msg.msg_iovlen = tailSize > 0 ? 2 : 1;
    for (;;) {
        ssize_t sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(size + tailSize))
            return MACH_MSG_SUCCESS;
        if (sent >= 0)
            return MACH_SEND_INVALID_DATA;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return sendErrorFor(errno);
        // Computed again on each round, so interruptions don't lengthen the wait. The send comes
        // before this check, so even a passed deadline lets a message through when there is room.
        int wait = deadline ? remainingMilliseconds(*deadline) : -1;
        if (wait == 0)
            return MACH_SEND_TIMED_OUT;
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, wait);
        if (r == 0)
            return MACH_SEND_TIMED_OUT;
        if (r < 0 && errno != EINTR)
            return MACH_SEND_INVALID_DATA;
    }
}

void sendSendOnceNotification(int fd) {
    // Words not stored below stay zero. The send is a single attempt whose result is dropped, so
    // the caller never waits or learns of a failure.
    uint8_t note[kMachMsgHeaderSize] = {};
    storeMessageWord(note, 0, MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0));
    storeMessageWord(note, 4, kMachMsgHeaderSize);
    storeMessageWord(note, 20, static_cast<uint32_t>(MACH_NOTIFY_SEND_ONCE));
    (void)::send(fd, note, sizeof note, MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool socketReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

bool socketHasData(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0)
        return false;
    if ((p.revents & (POLLHUP | POLLRDHUP)) == 0)
        return true;
    // Readable and hung up: readable for the end alone, or with messages still queued.
    int queued = 0;
    return ::ioctl(fd, SIOCINQ, &queued) == 0 && queued > 0;
}

bool socketHungUp(int fd) {
    // POLLHUP and POLLERR are reported whether asked for or not, so a full send queue doesn't hide
    // a hang-up.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) < 0)
        return false;
    return (p.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace platform
