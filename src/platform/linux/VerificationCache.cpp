/*
 * Keeps a bounded list of verification results, searched one by one under a single mutex. Each hit
 * and each store stamps its entry from a rising counter, so the smallest stamp marks the entry to
 * replace once the list is full.
 */
#include "platform/linux/VerificationCache.h"

#include <algorithm>

namespace platform {

// A capacity of 0 becomes 1, so a full list has at least one entry to replace.
VerificationCache::VerificationCache(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {
    entries_.reserve(capacity_);
}

std::optional<VerificationCache::Result> VerificationCache::find(const Key& key) {
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
        if (entry.key == key) {
            entry.lastUse = ++clock_;
            return entry.result;
        }
    }
    return std::nullopt;
}

void VerificationCache::store(const Key& key, Result result) {
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
        if (entry.key == key) {
            entry.result = std::move(result);
            entry.lastUse = ++clock_;
            return;
        }
    }
    if (entries_.size() < capacity_) {
        entries_.push_back({key, std::move(result), ++clock_});
        return;
    }
    // With stamps 5, 3 and 9, the entry stamped 3 is overwritten in place.
    auto oldest =
        std::min_element(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
    *oldest = Entry{key, std::move(result), ++clock_};
}

std::size_t VerificationCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace platform
