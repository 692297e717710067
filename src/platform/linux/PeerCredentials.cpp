#include "platform/linux/PeerCredentials.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {
namespace {

// Missing from this system's headers; the running kernel has it (6.5 and later).
constexpr int kSoPeerPidfd = 77;

struct StatFields {
    uint32_t session = 0;
    uint32_t startTime = 0;
};

// Fields 6 (session) and 22 (start time, clock ticks since boot) of /proc/<pid>/stat. The
// command name (field 2) may hold spaces and parentheses, so fields are counted after the
// last ')'.
std::optional<StatFields> readStat(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    buf[n] = '\0';
    char* p = std::strrchr(buf, ')');
    if (p == nullptr)
        return std::nullopt;
    ++p;
    StatFields fields;
    bool haveStart = false;
    for (int field = 3; field <= 22; ++field) {
        while (*p == ' ')
            ++p;
        if (*p == '\0')
            return std::nullopt;
        char* end = p;
        while (*end != ' ' && *end != '\0')
            ++end;
        if (field == 6)
            fields.session = static_cast<uint32_t>(std::strtoll(p, nullptr, 10));
        if (field == 22) {
            fields.startTime = static_cast<uint32_t>(std::strtoull(p, nullptr, 10));
            haveStart = true;
        }
        p = end;
    }
    if (!haveStart)
        return std::nullopt;
    return fields;
}

bool pidfdAlive(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

AuditToken baseToken(pid_t pid, uid_t uid, gid_t gid) {
    AuditToken token{};
    token[0] = uid;
    token[1] = uid;
    token[2] = gid;
    token[3] = uid;
    token[4] = gid;
    token[kAuditTokenPidWord] = static_cast<uint32_t>(pid);
    return token;
}

}  // namespace

AuditToken auditTokenForProcess(pid_t pid, uid_t uid, gid_t gid) {
    AuditToken token = baseToken(pid, uid, gid);
    if (pid > 0) {
        if (auto fields = readStat(pid)) {
            token[6] = fields->session;
            token[kAuditTokenStartTimeWord] = fields->startTime;
        }
    }
    return token;
}

std::optional<AuditToken> peerAuditToken(int socketFd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        return std::nullopt;
    }
    int pidfd = -1;
    socklen_t pidfdLen = sizeof pidfd;
    if (::getsockopt(socketFd, SOL_SOCKET, kSoPeerPidfd, &pidfd, &pidfdLen) != 0)
        pidfd = -1;

    AuditToken token = auditTokenForProcess(cred.pid, cred.uid, cred.gid);
    if (pidfd >= 0) {
        // The start time read above belongs to the peer only if the peer still lives: a
        // dead peer's pid may already name another process.
        if (!pidfdAlive(pidfd)) {
            token[6] = 0;
            token[kAuditTokenStartTimeWord] = 0;
        }
        ::close(pidfd);
    }
    return token;
}

}  // namespace platform
