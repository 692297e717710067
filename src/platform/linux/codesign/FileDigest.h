#pragma once

// SHA-256 of an open file, read from its start.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/linux/codesign/CodeManifest.h"

namespace platform {

class FileDigest {
  public:
    // The whole file.
    static std::optional<CodeManifest::Digest> sha256(int fd);
    // Exactly its first `size` bytes; nothing when it is shorter.
    static std::optional<CodeManifest::Digest> sha256(int fd, std::uint64_t size);
    // What a signature of the file as it is now signs.
    static std::optional<CodeManifest> manifest(int fd, std::string identifier);
    // How many files this process has hashed, so tests can tell a cached check from a
    // fresh one.
    static std::uint64_t computedCount();
};

}  // namespace platform
