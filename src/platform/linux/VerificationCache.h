#pragma once

// Results of verifying signatures, per version of an executable and its signature file,
// so a repeated check costs a few system calls instead of a hash of the whole file.
// Bounded; the least recently used entry goes first. Safe to use from several threads.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/linux/CodeImage.h"
#include "platform/linux/CodeRequirement.h"

namespace platform {

class VerificationCache {
  public:
    struct Key {
        FileIdentity image;
        FileIdentity signature;
        bool operator==(const Key&) const = default;
    };
    // The facts of a valid signature, or nothing for one that failed verification.
    using Result = std::optional<CodeRequirement::Facts>;

    explicit VerificationCache(std::size_t capacity);

    // Outer nothing: not cached.
    std::optional<Result> find(const Key& key);
    void store(const Key& key, Result result);
    std::size_t size() const;

  private:
    struct Entry {
        Key key;
        Result result;
        std::uint64_t lastUse;
    };

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t clock_ = 0;
};

}  // namespace platform
