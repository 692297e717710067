#pragma once

// One executable file held open (the running image of a process, or a file on disk) and
// where its detached signature lies.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/UniqueFd.h"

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

class CodeImage {
  public:
    // Takes ownership of fd. signaturePath is empty when the image has none (a deleted file).
    static std::shared_ptr<const CodeImage> adopt(UniqueFd fd, std::string signaturePath);
    CodeImage(const CodeImage&) = delete;
    CodeImage& operator=(const CodeImage&) = delete;

    int fd() const { return fd_.get(); }
    const FileIdentity& identity() const { return identity_; }
    const std::string& signaturePath() const { return signaturePath_; }

  private:
    CodeImage(UniqueFd fd, FileIdentity identity, std::string signaturePath)
        : fd_(std::move(fd)), identity_(identity), signaturePath_(std::move(signaturePath)) {}

    UniqueFd fd_;
    FileIdentity identity_;
    std::string signaturePath_;
};

}  // namespace platform
