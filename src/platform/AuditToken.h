#pragma once

#include <array>
#include <cstdint>

namespace platform {

// Eight 32-bit words describing a message's sender, filled by the transport from the
// kernel's peer credentials: 0 audit user id, 1 effective uid, 2 effective gid, 3 real uid,
// 4 real gid, 5 process id, 6 session id, 7 the process start time (low 32 bits of the
// start time in clock ticks, from /proc/<pid>/stat) so a recycled pid can be told apart.
using AuditToken = std::array<uint32_t, 8>;

inline constexpr int kAuditTokenPidWord = 5;
inline constexpr int kAuditTokenStartTimeWord = 7;

inline int32_t auditTokenPid(const AuditToken& token) {
    return static_cast<int32_t>(token[kAuditTokenPidWord]);
}

}  // namespace platform
