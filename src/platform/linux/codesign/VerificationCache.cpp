/*
 * Keeps verification results in a small vector that is searched from the front under one mutex. A
 * lookup matches successes by their full key and failures by a looser one with a time limit.
 * Storing replaces a matching entry, fills a free place or evicts the entry whose use counter is
 * lowest.
 */
#include "platform/linux/codesign/VerificationCache.h"

#include <algorithm>

namespace platform {

// At least one place, since store() evicts through min_element, which needs an entry to point at.
VerificationCache::VerificationCache(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {
    MutexLock lock(mutex_);
    entries_.reserve(capacity_);
}

bool VerificationCache::sameFailure(const Key& a, const Key& b) {
    return a.anchorGeneration == b.anchorGeneration && a.image.sameFile(b.image) &&
           a.image.size == b.image.size && a.signature.sameFile(b.signature) &&
           a.signature.size == b.signature.size;
}

bool VerificationCache::matchesUnderLock(const Entry& entry, const Key& key,
                                         Clock::time_point now) const {
    if (entry.result)
        return entry.key == key;
    // A failure stored at 100 s is found until just before 130 s. After that it counts as not
    // cached, but keeps its place until overwritten.
    return sameFailure(entry.key, key) && now - entry.stored < kFailureLifetime;
}

std::optional<VerificationCache::Result> VerificationCache::find(const Key& key,
                                                                 Clock::time_point now) {
    MutexLock lock(mutex_);
    for (Entry& entry : entries_) {
        if (matchesUnderLock(entry, key, now)) {
            entry.lastUse = ++clock_;
            return entry.result;
        }
    }
    return std::nullopt;
}

void VerificationCache::store(const Key& key, Result result, Clock::time_point now) {
    MutexLock lock(mutex_);
    for (Entry& entry : entries_) {
        // Repeated failures of one file with new change times share one entry, so they do not push
        // out other results.
        if (entry.key == key || (!result && !entry.result && sameFailure(entry.key, key))) {
            entry = Entry{key, std::move(result), now, ++clock_};
            return;
        }
    }
    if (entries_.size() < capacity_) {
        entries_.push_back({key, std::move(result), now, ++clock_});
        return;
    }
    auto oldest =
        std::min_element(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
    *oldest = Entry{key, std::move(result), now, ++clock_};
}

std::size_t VerificationCache::size() const {
    MutexLock lock(mutex_);
    return entries_.size();
}

}  // namespace platform
