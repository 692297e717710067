#pragma once

// One process at the other end of the transport, as the transport and the signature checks
// both know it: its /proc/<pid> entry and statm file held open, so every later look concerns
// this very process and fails once it has gone, whoever has its pid since (what a pidfd
// would tell, without one more descriptor); its start time and session; and the program
// it was running when it was recorded. A record is never changed: a process that execs
// another program is recorded again.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/AuditToken.h"
#include "platform/linux/sys/FileIdentity.h"
#include "platform/linux/sys/ProcFacts.h"
#include "platform/linux/sys/SysResult.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {

// Out of descriptors or memory: a look that failed for this proves nothing about the
// process looked at.
[[nodiscard]] bool isResourceShortage(int error);

class PeerProcess {
  public:
    // The process that has `pid` now and what it runs. ESRCH when there is none (or a
    // zombie); isResourceShortage() errors when the look could not be made.
    [[nodiscard]] static SysResult<std::shared_ptr<const PeerProcess>> record(pid_t pid);

    [[nodiscard]] pid_t pid() const { return facts_->pid(); }
    [[nodiscard]] uint64_t startTime() const { return startTime_; }
    [[nodiscard]] uint32_t startWord() const { return static_cast<uint32_t>(startTime_); }
    [[nodiscard]] uint32_t session() const { return session_; }
    // The program it ran when recorded, and that file's status then.
    [[nodiscard]] const FileIdentity& program() const { return program_; }
    [[nodiscard]] const struct stat& programStatus() const { return programStatus_; }
    // CLOCK_REALTIME just after the program was read: whatever the process sent later was
    // sent by that program, as long as it runs it still.
    [[nodiscard]] int64_t recordedAtNs() const { return recordedAtNs_; }
    [[nodiscard]] const std::shared_ptr<const ProcFacts>& proc() const { return facts_; }
    // Its statm file, read again at its start for the size of its address space now.
    [[nodiscard]] int statmFd() const { return statmFile_.get(); }

    // Alive and running the program recorded: one stat through the held entry.
    [[nodiscard]] bool runsItsProgram() const;
    // runsItsProgram() said so less than `window` ago: the check that follows the
    // transport's need not look again.
    [[nodiscard]] bool confirmedWithin(std::chrono::nanoseconds window) const;
    // The audit token of a message it sent with these credentials.
    [[nodiscard]] AuditToken auditToken(uid_t uid, gid_t gid) const;

    PeerProcess(std::shared_ptr<const ProcFacts> facts, UniqueFd statmFile, ProcStat stat,
                const struct stat& program, int64_t recordedAtNs);

  private:
    const std::shared_ptr<const ProcFacts> facts_;
    const UniqueFd statmFile_;
    const uint64_t startTime_;
    const uint32_t session_;
    const struct stat programStatus_;
    const FileIdentity program_;
    const int64_t recordedAtNs_;
    mutable std::atomic<int64_t> confirmedAtNs_{0};  // CLOCK_MONOTONIC
};

}  // namespace platform
