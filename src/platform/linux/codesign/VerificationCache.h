#pragma once

// Results of verifying signatures, per version of an executable, its signature file and the
// trust anchors, so a repeated check costs a few system calls instead of a hash of the
// whole file. A valid result holds for exactly that version (any change to either file, or
// to the anchors, and it is verified again). A failed one is remembered by what the sender
// cannot change cheaply: the files themselves (device and inode) and their sizes, not
// their change times, which anyone who may write a file can move; it is forgotten after a
// while, so a file mended in place is judged again. Bounded; the least recently used entry
// goes first. Safe to use from several threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Mutex.h"
#include "platform/linux/codesign/CodeImage.h"
#include "platform/linux/codesign/CodeRequirement.h"

namespace platform {

class VerificationCache {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kFailureLifetime{30};

    struct Key {
        FileIdentity image;
        FileIdentity signature;
        std::uint64_t anchorGeneration = 0;
        bool operator==(const Key&) const = default;
    };
    // The facts of a valid signature, or nothing for one that failed verification.
    using Result = std::optional<CodeRequirement::Facts>;

    explicit VerificationCache(std::size_t capacity);

    // Outer nothing: not cached.
    std::optional<Result> find(const Key& key, Clock::time_point now = Clock::now());
    void store(const Key& key, Result result, Clock::time_point now = Clock::now());
    std::size_t size() const;

  private:
    struct Entry {
        Key key;
        Result result;
        Clock::time_point stored;
        std::uint64_t lastUse;
    };
    static bool sameFailure(const Key& a, const Key& b);
    bool matchesUnderLock(const Entry& entry, const Key& key, Clock::time_point now) const
        QVD_REQUIRES(mutex_);

    const std::size_t capacity_;
    mutable Mutex mutex_;
    std::vector<Entry> entries_ QVD_GUARDED_BY(mutex_);
    std::uint64_t clock_ QVD_GUARDED_BY(mutex_) = 0;
};

}  // namespace platform
