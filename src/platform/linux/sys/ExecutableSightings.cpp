/*
 * Hands a sender's executable identity from the reading step to the checking step through a small
 * table with one slot per thread. Recording overwrites the thread's own slot, so taking can stop
 * at the first match.
 */
#include "platform/linux/sys/ExecutableSightings.h"

namespace platform {

void ExecutableSightings::record(pid_t pid, uint32_t startWord, const FileIdentity& image) {
    const auto self = std::this_thread::get_id();
    const auto at = now();
    MutexLock lock(mutex_);
    Sighting* slot = nullptr;
    for (Sighting& s : slots_) {
        if (s.thread == self) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) {
        for (Sighting& s : slots_) {
            if (!s.valid || at - s.at > kFreshFor) {
                slot = &s;
                break;
            }
        }
    }
    // With no free or stale slot, another thread's fresh sighting is evicted, in rotation.
    if (slot == nullptr) {
        slot = &slots_[nextVictim_];
        nextVictim_ = (nextVictim_ + 1) % slots_.size();
    }
    *slot = Sighting{self, pid, startWord, image, at, true};
}

std::optional<FileIdentity> ExecutableSightings::take(pid_t pid, uint32_t startWord) {
    const auto self = std::this_thread::get_id();
    const auto at = now();
    MutexLock lock(mutex_);
    for (Sighting& s : slots_) {
        if (!s.valid || s.thread != self)
            continue;
        // Cleared before the comparison, so a mismatched or stale sighting is used up too.
        s.valid = false;
        if (s.pid != pid || s.startWord != startWord || at - s.at > kFreshFor)
            return std::nullopt;
        return s.image;
    }
    return std::nullopt;
}

}  // namespace platform
