/*
 * Captures a process and its program through a held /proc entry, then answers later questions
 * against that capture. Recording opens the entry first and reads everything through it, so the
 * facts can't come from different processes sharing a pid. Each check of the running program also
 * stores a time, which lets a closely following check skip the stat.
 */
#include "platform/linux/sys/PeerProcess.h"

#include <cerrno>

#include "platform/linux/sys/ClockNs.h"

namespace platform {

bool isResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

PeerProcess::PeerProcess(std::shared_ptr<const ProcFacts> facts, UniqueFd statmFile,
                         ProcStat stat, const struct stat& program, int64_t recordedAtNs)
    : facts_(std::move(facts)),
      statmFile_(std::move(statmFile)),
      startTime_(stat.startTime),
      session_(stat.session),
      programStatus_(program),
      program_(FileIdentity::of(program)),
      recordedAtNs_(recordedAtNs) {}

SysResult<std::shared_ptr<const PeerProcess>> PeerProcess::record(pid_t pid) {
    auto opened = ProcFacts::open(pid);
    if (!opened)
        return opened.error().code == ENOENT ? SysError{ESRCH, "no such process"}
                                             : opened.error();
    auto facts = std::make_shared<const ProcFacts>(std::move(*opened));
    auto statmFile = facts->openStatm();
    if (!statmFile)
        return statmFile.error();
    const auto stat = facts->stat();
    if (!stat)
        return stat.error();
    // A zombie still has its /proc entry but runs nothing, so it is answered as no process.
    if (stat->isZombie())
        return SysError{ESRCH, "zombie"};
    // Read after the start: the program of the process that had the pid at the start.
    const auto program = facts->executableStatus();
    if (!program)
        return program.error().code == ENOENT ? SysError{ESRCH, "gone"} : program.error();
    return std::make_shared<const PeerProcess>(std::move(facts), std::move(*statmFile), *stat,
                                               *program, realtimeNs());
}

bool PeerProcess::runsItsProgram() const {
    const auto now = facts_->executableStatus();
    // The comparison covers size and change time as well as inode, so a program file altered in
    // place no longer matches.
    const bool runs = now && FileIdentity::of(*now) == program_;
    // A look that fails takes back what the earlier ones confirmed.
    confirmedAtNs_.store(runs ? monotonicNs() : 0, std::memory_order_relaxed);
    return runs;
}

bool PeerProcess::confirmedWithin(std::chrono::nanoseconds window) const {
    const int64_t at = confirmedAtNs_.load(std::memory_order_relaxed);
    // Zero means unconfirmed, hence the separate test: soon after boot the monotonic clock itself
    // may be smaller than the window.
    return at != 0 && monotonicNs() - at < window.count();
}

AuditToken PeerProcess::auditToken(uid_t uid, gid_t gid) const {
    // Filled from the recorded values, so making a token reads nothing from /proc. The same uid
    // and gid serve for both credential pairs.
    ProcStat stat;
    stat.startTime = startTime_;
    stat.session = session_;
    return ProcFacts::auditToken(pid(), uid, gid, uid, gid, &stat);
}

}  // namespace platform
