#pragma once

// The processes a port layer hears from, one record each, shared by the transport (which
// records who sent a message and what it runs) and the signature checks (which judge the
// program recorded). Each record holds two descriptors, so at most kKept are held: the
// least recently looked at goes first, and records of processes that have gone are closed
// as soon as a look finds them gone, when another process is recorded and at least once a
// second while looks are made, so after a burst of clients the count falls back.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Mutex.h"
#include "platform/linux/sys/PeerProcess.h"

namespace platform {

class PeerProcesses {
  public:
    // Processes held: 2 descriptors each, so at most 64 descriptors.
    static constexpr std::size_t kKept = 32;

    // The process that has `pid` now: its record, looked at again (one stat), or a new one
    // when there was none or the one kept has gone or runs another program since.
    [[nodiscard]] SysResult<std::shared_ptr<const PeerProcess>> look(pid_t pid);
    // A record kept for `pid` that a look found running its program less than `window`
    // ago, without looking again; nothing when there is none.
    [[nodiscard]] std::shared_ptr<const PeerProcess> confirmed(pid_t pid,
                                                               std::chrono::nanoseconds window);
    // A record kept for `pid` with that start time, without looking at the process.
    [[nodiscard]] std::shared_ptr<const PeerProcess> find(pid_t pid, uint32_t startWord);
    // Records held now.
    [[nodiscard]] std::size_t keptCount();

  private:
    struct Kept {
        std::shared_ptr<const PeerProcess> record;
        uint64_t lastUse = 0;
    };
    // Keeps `record` and returns it, or the record kept already for that very process.
    std::shared_ptr<const PeerProcess> keep(std::shared_ptr<const PeerProcess> record);
    void forget(const std::shared_ptr<const PeerProcess>& record);
    // Closes the records of processes that have gone.
    void sweep();

    Mutex mutex_;
    std::vector<Kept> kept_ QVD_GUARDED_BY(mutex_);
    uint64_t useClock_ QVD_GUARDED_BY(mutex_) = 0;
    std::chrono::steady_clock::time_point lastSweep_ QVD_GUARDED_BY(mutex_);
};

}  // namespace platform
