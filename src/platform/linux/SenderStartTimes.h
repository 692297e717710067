#pragma once

// What the audit token needs of a sending process beyond its credentials (its start time
// and session), remembered by the inode of its pidfd. On pidfs every process has an inode
// of its own that no later process gets, so a sender seen before needs no /proc read.
// Where pidfds share one inode (kernels before pidfs), nothing is remembered.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "platform/Mutex.h"

namespace platform {

class SenderStartTimes {
  public:
    struct Facts {
        uint64_t startTime = 0;
        uint32_t session = 0;
    };

    static constexpr std::size_t kCapacity = 1024;

    SenderStartTimes();

    // The key of the process behind `pidfd`, or nothing when processes cannot be told
    // apart by it.
    [[nodiscard]] std::optional<uint64_t> keyOf(int pidfd) const;
    [[nodiscard]] std::optional<Facts> find(uint64_t key);
    void store(uint64_t key, Facts facts);

  private:
    const bool pidfdsHaveInodes_;
    Mutex mutex_;
    std::unordered_map<uint64_t, Facts> facts_ QVD_GUARDED_BY(mutex_);
    std::deque<uint64_t> order_ QVD_GUARDED_BY(mutex_);  // oldest first
};

}  // namespace platform
