#pragma once

// What the audit token needs of a sending process beyond its credentials (its start time
// and session), remembered by the inode of its pidfd. On pidfs every process has an inode
// of its own that no later process gets, so a sender seen before needs no /proc read.
// Where pidfds share one inode (kernels before pidfs), nothing is remembered.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "platform/Mutex.h"
#include "platform/linux/sys/UniqueFd.h"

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

    // The last few senders keep a descriptor of theirs open here. While one is open the
    // kernel keeps the process's pidfd inode, so the pidfd each later message of that
    // sender brings is made (and closed) without building (and tearing down) an inode.
    static constexpr std::size_t kPinned = 8;
    void pin(uint64_t key, int pidfd);
    [[nodiscard]] std::size_t pinnedCount();

  private:
    const bool pidfdsHaveInodes_;
    Mutex mutex_;
    std::unordered_map<uint64_t, Facts> facts_ QVD_GUARDED_BY(mutex_);
    std::deque<uint64_t> order_ QVD_GUARDED_BY(mutex_);  // oldest first
    struct Pin {
        uint64_t key = 0;
        UniqueFd pidfd;
    };
    std::array<Pin, kPinned> pins_ QVD_GUARDED_BY(mutex_);
    std::size_t nextPin_ QVD_GUARDED_BY(mutex_) = 0;
};

}  // namespace platform
