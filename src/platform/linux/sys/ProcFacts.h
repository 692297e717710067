#pragma once

// What /proc says about one process, read through its /proc/<pid> directory held open, so
// every read concerns the same process: once it has exited they fail, even if its pid has
// been given to another. The one parser of each /proc file the checks rely on.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/AuditToken.h"
#include "platform/linux/sys/SysResult.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {

// The fields of /proc/<pid>/stat the system uses.
struct ProcStat {
    char state = '?';
    int32_t parentPid = 0;
    uint32_t session = 0;
    uint64_t startTime = 0;    // field 22: clock ticks since boot
    uint64_t virtualSize = 0;  // field 23: bytes of address space

    bool isZombie() const { return state == 'Z' || state == 'X'; }
    // Stopped by a tracer ("t") is as good as traced.
    bool isTracingStop() const { return state == 't'; }
    // The command name (field 2) may hold spaces and parentheses, so fields are counted
    // after its last ')'.
    [[nodiscard]] static std::optional<ProcStat> parse(std::string_view text);
};

// The "Uid:", "Gid:" and "TracerPid:" lines of /proc/<pid>/status.
struct ProcIds {
    uint32_t realUid = 0;
    uint32_t effectiveUid = 0;
    uint32_t realGid = 0;
    uint32_t effectiveGid = 0;
    int32_t tracerPid = 0;

    // Both the real and the effective user id are `uid`: a process that only runs as us,
    // or only was started by us, acts for someone else as well.
    [[nodiscard]] bool belongsTo(uid_t uid) const {
        return realUid == uid && effectiveUid == uid;
    }
    [[nodiscard]] static std::optional<ProcIds> parse(std::string_view status);
};

class ProcFacts {
  public:
    static constexpr std::size_t kMaxFileSize = 1 << 20;

    [[nodiscard]] static SysResult<ProcFacts> open(pid_t pid);

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] SysResult<ProcStat> stat() const;
    // The stat file held open: read again at its start, it says how the process is now,
    // and fails once the process has gone.
    [[nodiscard]] SysResult<UniqueFd> openStat() const;
    [[nodiscard]] static SysResult<ProcStat> readStat(int statFd);
    // The statm file held open, and its first field read again: the pages of address space
    // (stat's field 23 in pages, from a file of 7 numbers instead of 52). 0 for a zombie,
    // ESRCH once the process has gone.
    [[nodiscard]] SysResult<UniqueFd> openStatm() const;
    [[nodiscard]] static SysResult<uint64_t> readSizePages(int statmFd);
    [[nodiscard]] SysResult<ProcIds> ids() const;
    [[nodiscard]] SysResult<std::string> maps() const;
    // The running image as the kernel holds it (not the path, which may since name another).
    [[nodiscard]] SysResult<struct stat> executableStatus() const;
    [[nodiscard]] SysResult<UniqueFd> openExecutable() const;
    // The link text of exe: " (deleted)" at its end when the file is gone.
    [[nodiscard]] SysResult<std::string> executablePath() const;
    // A whole /proc file of the process, at most `limit` bytes.
    [[nodiscard]] SysResult<std::string> read(const char* name,
                                              std::size_t limit = kMaxFileSize) const;

    // The one audit-token layout (see AuditToken.h). Word 0, the audit user id, is the
    // effective uid: Linux keeps no per-peer audit id that the transport could read.
    [[nodiscard]] static AuditToken auditToken(pid_t pid, uint32_t effectiveUid,
                                               uint32_t effectiveGid, uint32_t realUid,
                                               uint32_t realGid, const ProcStat* stat);

  private:
    ProcFacts(UniqueFd dir, pid_t pid) : dir_(std::move(dir)), pid_(pid) {}

    UniqueFd dir_;
    pid_t pid_ = 0;
};

}  // namespace platform
