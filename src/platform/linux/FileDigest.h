#pragma once

// SHA-256 of a whole open file, read from its start.

#include <cstdint>
#include <optional>

#include "platform/linux/CodeManifest.h"

namespace platform {

class FileDigest {
  public:
    static std::optional<CodeManifest::Digest> sha256(int fd);
    // How many files this process has hashed, so tests can tell a cached check from a
    // fresh one.
    static std::uint64_t computedCount();
};

}  // namespace platform
