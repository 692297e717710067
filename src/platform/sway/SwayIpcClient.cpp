/*
 * Exchanges framed JSON messages with sway over a non-blocking Unix socket, using poll to wait.
 * Each public operation that waits fixes one absolute deadline and passes it down, so partial
 * transfers and interrupted calls cannot extend it. A request is framed and written in full, then
 * a header and its body are read, checked and parsed. Errors on the way close the descriptor,
 * which later calls test first.
 */
#include "platform/sway/SwayIpcClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left becomes a 1 ms wait; rounding down would give 0 and report a timeout
// too early. A deadline in the past gives 0, never a negative value, which poll would take as
// waiting forever.
int millisLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until the deadline: 1 ready, 0 timed out, -1 error.
int waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, millisLeft(deadline));
        // The next pass computes the remaining time afresh, so repeated signals do not lengthen
        // the wait.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n;
        // Tested before the hang-up case, so data that arrived just before the peer closed can
        // still be read.
        if ((p.revents & events) != 0)
            return 1;
        // Hang-up or error without the wanted event.
        errno = (p.revents & POLLNVAL) ? EBADF : ECONNRESET;
        return -1;
    }
}

// Copies the bytes as they lie in memory, which gives the native byte order the protocol uses.
void putU32(std::string& out, uint32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
}

uint32_t getU32(const char* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

// A message with an empty payload is 14 bytes: 6 of magic, a length of 0 and the type. The length
// counts the payload only, not the header.
std::string SwayIpcClient::frame(uint32_t type, std::string_view payload) {
    std::string out(kMagic);
    putU32(out, static_cast<uint32_t>(payload.size()));
    putU32(out, type);
    out.append(payload);
    return out;
}

SysResult<SwayIpcClient> SwayIpcClient::connect(const std::string& path, Options options) {
    const auto deadline = Clock::now() + options.timeout;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave one byte free: the address was zeroed, so that byte terminates the
    // string.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return SysError{ENAMETOOLONG, "sway socket path"};
    std::memcpy(addr.sun_path, path.data(), path.size());

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return SysError::fromErrno("socket");
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            break;
        if (errno == EINTR)
            continue;
        // The connection is still being made. Becoming writable only says that the attempt has
        // ended; SO_ERROR then tells whether it succeeded.
        if (errno == EINPROGRESS) {
            if (waitFor(fd.get(), POLLOUT, deadline) != 1)
                return SysError{ETIMEDOUT, "connect to " + path};
            int soError = 0;
            socklen_t len = sizeof soError;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError)
                return SysError{soError ? soError : errno, "connect to " + path};
            break;
        }
        // A full backlog: the compositor is busy; try again until the deadline.
        if (errno == EAGAIN && millisLeft(deadline) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        return SysError::fromErrno("connect to " + path);
    }

    // Credentials come from the kernel, not from anything the peer sends. The process id is kept
    // for peerPid().
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return SysError::fromErrno("peer credentials of " + path);
    const uid_t self = ::geteuid();
    if (self != 0 && cred.uid != self && cred.uid != 0)
        return SysError{EPERM, "sway socket " + path + " belongs to another user"};
    return SwayIpcClient(std::move(fd), options, cred.pid);
}

bool SwayIpcClient::checkIdle() {
    if (!fd_)
        return false;
    // Hang-ups and errors are reported by poll even though they are not requested. With a zero
    // timeout, a result of 0 means a quiet, open connection; anything else, a failed poll
    // included, closes it.
    pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n != 0)
        fd_.reset();
    return fd_.valid();
}

// The error is captured before the descriptor closes, so closing cannot overwrite the errno it was
// built from.
SysError SwayIpcClient::fail(SysError error) {
    fd_.reset();
    return error;
}

SysStatus SwayIpcClient::writeAllBy(std::string_view bytes, Deadline deadline) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE could
        // end the process.
        const ssize_t n =
            ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            // A send may take only part of the bytes, so the next one starts after those already
            // accepted.
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int w = waitFor(fd_.get(), POLLOUT, deadline);
            if (w == 1)
                continue;
            return w == 0 ? SysError{ETIMEDOUT, "sending to sway"}
                          : SysError::fromErrno("sending to sway");
        }
        return SysError::fromErrno("sending to sway");
    }
    return {};
}

// Succeeds only once all the bytes are in; a size of 0 succeeds without touching the socket. The
// caller closes the connection on failure, since some bytes may already have been consumed.
SysStatus SwayIpcClient::readExactlyBy(char* out, size_t size, Deadline deadline) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(fd_.get(), out + done, size - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // Zero bytes means the peer closed its end, here before the message was complete.
        if (n == 0)
            return SysError{ECONNRESET, "sway closed the connection"};
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const int w = waitFor(fd_.get(), POLLIN, deadline);
            if (w == 1)
                continue;
            return w == 0 ? SysError{ETIMEDOUT, "waiting for sway's reply"}
                          : SysError::fromErrno("reading from sway");
        }
        return SysError::fromErrno("reading from sway");
    }
    return {};
}

SysResult<SwayIncoming> SwayIpcClient::readMessageBy(Deadline deadline) {
    char header[kHeaderSize];
    if (auto r = readExactlyBy(header, sizeof header, deadline); !r)
        return fail(r.error());
    if (std::string_view(header, kMagic.size()) != kMagic)
        return fail(SysError{EPROTO, "sway reply without the i3-ipc magic"});
    // The fields follow the 6-byte magic: length at offset 6, type at offset 10, and the body
    // starts at 14.
    const uint32_t length = getU32(header + 6);
    const uint32_t type = getU32(header + 10);
    // Checked before the body is allocated, so a bad length cannot demand up to 4 GiB. The default
    // bound is 1 MiB, and a body of exactly that size is accepted.
    if (length > options_.maxReplyBytes)
        return fail(SysError{EMSGSIZE, "sway reply of " + std::to_string(length) + " bytes"});
    std::string body(length, '\0');
    if (auto r = readExactlyBy(body.data(), body.size(), deadline); !r)
        return fail(r.error());
    auto doc = json::Document::parse(body);
    if (!doc)
        return fail(SysError{EPROTO, "sway reply that is not JSON"});
    return SwayIncoming{type, std::move(*doc)};
}

SysResult<json::Document> SwayIpcClient::exchange(SwayMessage type, std::string_view payload) {
    if (!fd_)
        return SysError{ENOTCONN, "not connected to sway"};
    // Writing and reading share this deadline: with 1000 ms, a write that takes 300 ms leaves 700
    // ms for the reply. A timeout must close the connection, or the late reply would be read as
    // the answer to the next request.
    const auto deadline = Clock::now() + options_.timeout;
    const auto wanted = static_cast<uint32_t>(type);
    if (auto w = writeAllBy(frame(wanted, payload), deadline); !w)
        return fail(w.error());
    auto message = readMessageBy(deadline);
    // readMessageBy has already closed the connection here.
    if (!message)
        return message.error();
    // A reply repeats the type of its request. An event arriving first on a subscribed connection
    // also fails this test and closes it.
    if (message->type != wanted)
        return fail(SysError{EPROTO, "sway reply of type " + std::to_string(message->type) +
                                         " to a message of type " + std::to_string(wanted)});
    return std::move(message->payload);
}

SysResult<SwayIncoming> SwayIpcClient::receive() {
    if (!fd_)
        return SysError{ENOTCONN, "not connected to sway"};
    // The time runs from this call, so wait on fd() first: a quiet socket would run into the
    // timeout, which closes the connection and ends the subscription.
    return readMessageBy(Clock::now() + options_.timeout);
}

}  // namespace platform
