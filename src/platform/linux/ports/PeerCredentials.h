#pragma once

#include <sys/types.h>
#include <optional>

#include "platform/AuditToken.h"

namespace platform {

// The audit token of the process at the other end of a connected Unix socket, from the
// kernel's peer credentials, with the process's start time (and session) read from /proc
// while the peer's pidfd shows it is still the same process. Nothing when the socket has
// no peer credentials.
std::optional<AuditToken> peerAuditToken(int socketFd);

// The token of a running process given by pid (start time and session from /proc); the
// same words peerAuditToken fills, for a process known some other way.
AuditToken auditTokenForProcess(pid_t pid, uid_t uid, gid_t gid);

}  // namespace platform
