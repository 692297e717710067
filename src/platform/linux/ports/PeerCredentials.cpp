#include "platform/linux/ports/PeerCredentials.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/linux/sys/ProcFacts.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {
namespace {

// Missing from this system's headers; the running kernel has it (6.5 and later).
constexpr int kSoPeerPidfd = 77;

bool pidfdAlive(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

}  // namespace

AuditToken auditTokenForProcess(pid_t pid, uid_t uid, gid_t gid) {
    std::optional<ProcStat> stat;
    if (pid > 0) {
        if (auto facts = ProcFacts::open(pid)) {
            if (auto read = facts->stat())
                stat = *read;
        }
    }
    return ProcFacts::auditToken(pid, uid, gid, uid, gid, stat ? &*stat : nullptr);
}

std::optional<AuditToken> peerAuditToken(int socketFd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        return std::nullopt;
    }
    int pidfdNumber = -1;
    socklen_t pidfdLen = sizeof pidfdNumber;
    if (::getsockopt(socketFd, SOL_SOCKET, kSoPeerPidfd, &pidfdNumber, &pidfdLen) != 0)
        pidfdNumber = -1;
    const UniqueFd pidfd(pidfdNumber);

    AuditToken token = auditTokenForProcess(cred.pid, cred.uid, cred.gid);
    // The start time read above belongs to the peer only if the peer still lives: a dead
    // peer's pid may already name another process.
    if (pidfd && !pidfdAlive(pidfd.get())) {
        token[6] = 0;
        token[kAuditTokenStartTimeWord] = 0;
    }
    return token;
}

}  // namespace platform
