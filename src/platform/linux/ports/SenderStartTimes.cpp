/*
 * Remembers facts about processes under the inode number of their pidfd. A caller derives the key
 * from a pidfd, then looks up or stores facts under it; where no usable key exists, keyOf gives
 * nothing. The fact table and a small ring of duplicated pidfds are both bounded and share one
 * mutex.
 */
#include "platform/linux/ports/SenderStartTimes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/linux/sys/UniqueFd.h"

namespace platform {
namespace {

// Missing from this system's headers.
constexpr long kPidfsMagic = 0x50494446;

// Only pidfs gives each process its own inode; elsewhere pidfds share an anonymous one, and facts
// of different processes would collide under one key.
bool pidfdsHaveInodes() {
    const UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    struct statfs fs {};
    return self && ::fstatfs(self.get(), &fs) == 0 && fs.f_type == kPidfsMagic;
}

}  // namespace

SenderStartTimes::SenderStartTimes() : pidfdsHaveInodes_(pidfdsHaveInodes()) {}

std::optional<uint64_t> SenderStartTimes::keyOf(int pidfd) const {
    struct stat status {};
    if (!pidfdsHaveInodes_ || pidfd < 0 || ::fstat(pidfd, &status) != 0)
        return std::nullopt;
    return static_cast<uint64_t>(status.st_ino);
}

std::optional<SenderStartTimes::Facts> SenderStartTimes::find(uint64_t key) {
    MutexLock lock(mutex_);
    auto it = facts_.find(key);
    if (it == facts_.end())
        return std::nullopt;
    return it->second;
}

void SenderStartTimes::store(uint64_t key, Facts facts) {
    MutexLock lock(mutex_);
    // Only a new key joins the queue, so it lists each stored key once; updating a key doesn't
    // postpone its eviction, which goes by first insertion.
    if (facts_.insert_or_assign(key, facts).second) {
        order_.push_back(key);
        if (order_.size() > kCapacity) {
            facts_.erase(order_.front());
            order_.pop_front();
        }
    }
}

std::size_t SenderStartTimes::pinnedCount() {
    MutexLock lock(mutex_);
    std::size_t n = 0;
    for (const Pin& p : pins_)
        n += p.pidfd ? 1u : 0u;
    return n;
}

void SenderStartTimes::pin(uint64_t key, int pidfd) {
    if (key == 0 || pidfd < 0)
        return;
    MutexLock lock(mutex_);
    for (const Pin& p : pins_) {
        if (p.key == key)
            return;
    }
    // The ring reuses its slots in turn, and reset closes the duplicate held there before. The
    // caller keeps its own descriptor.
    Pin& slot = pins_[nextPin_];
    nextPin_ = (nextPin_ + 1) % kPinned;
    slot.pidfd.reset(::fcntl(pidfd, F_DUPFD_CLOEXEC, 3));
    // Key 0 marks an empty slot, so a failed duplication isn't mistaken for a pin and the key can
    // be tried again.
    slot.key = slot.pidfd ? key : 0;
}

}  // namespace platform
