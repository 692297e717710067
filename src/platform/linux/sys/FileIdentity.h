#pragma once

// Which version of which file: what the transport and the signature checks both compare
// a process's executable by.

#include <sys/stat.h>

#include <cstdint>

namespace platform {

// Enough of a file's status to tell one version of it from any other: a rewrite changes
// the change time, a replacement the inode.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t changeSeconds = 0;
    std::int64_t changeNanoseconds = 0;

    static FileIdentity of(const struct stat& status);
    // The same file, whatever was done to it since.
    bool sameFile(const FileIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
    bool operator==(const FileIdentity&) const = default;
};

}  // namespace platform
