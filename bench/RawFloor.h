#pragma once

// The raw per-exchange floor the benchmarks compare against, in one place so every
// benchmark measures the same thing: a fresh SOCK_SEQPACKET connection per exchange, one
// request, the server reading SO_PEERCRED and /proc/<pid>/stat, one reply, close.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/DisplayHelperMachWire.h"
#include "platform/MachPorts.h"
#include "platform/linux/sys/ProcFacts.h"

namespace bench {

// What the floor's ends know of their peer, the plain way: SO_PEERCRED, then one open, read
// and close of /proc/<pid>/stat for its start time.
inline std::optional<platform::AuditToken> rawPeerToken(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::nullopt;
    const std::string path = "/proc/" + std::to_string(cred.pid) + "/stat";
    const int stat = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (stat < 0)
        return std::nullopt;
    char text[1024];
    const ssize_t n = ::read(stat, text, sizeof text);
    ::close(stat);
    const auto parsed =
        n > 0 ? platform::ProcStat::parse(std::string_view(text, static_cast<size_t>(n)))
              : std::nullopt;
    if (!parsed)
        return std::nullopt;
    return platform::ProcFacts::auditToken(cred.pid, cred.uid, cred.gid, cred.uid, cred.gid,
                                           &*parsed);
}

inline sockaddr_un addressOf(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// One exchange of the client's side: connect, send `message`, read the reply, close.
inline bool rawExchange(const sockaddr_un& addr,
                        const DisplayHelperMachWire::EncodedMessage& message,
                        std::vector<uint8_t>& buffer) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::send(fd, message.buffer.get(), message.size, MSG_NOSIGNAL) > 0 &&
                    ::recv(fd, buffer.data(), buffer.size(), 0) > 0;
    ::close(fd);
    return ok;
}

// The floor's server at `path`, answering every request with `replyJson`: one connection
// at a time, like the serial server queue. Returns only when it cannot listen.
inline void serveRawFloor(const std::string& path, const std::string& replyJson) {
    namespace wire = DisplayHelperMachWire;
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = addressOf(path);
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
        ::close(listener);
        return;
    }
    auto message = wire::encodeMessage(replyJson, 0, 0, platform::MACH_MSG_TYPE_MOVE_SEND_ONCE, 0,
                                       wire::replyMessageID);
    std::vector<uint8_t> buffer(wire::receiveBufferSize);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        auto token = rawPeerToken(fd);
        if (n > 0 && token)
            (void)::send(fd, message->buffer.get(), message->size, MSG_NOSIGNAL);
        ::close(fd);
    }
}

}  // namespace bench
