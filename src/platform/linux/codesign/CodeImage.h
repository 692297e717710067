#pragma once

// One executable file (the running image of a process, or a file on disk), where its
// detached signature lies, and what its signature was found to say. A running image is
// opened only when it has to be read (a signature not yet verified); it must then still be
// the version first seen.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/CodeSigning.h"
#include "platform/Mutex.h"
#include "platform/linux/codesign/CodeRequirement.h"
#include "platform/linux/sys/FileIdentity.h"
#include "platform/linux/sys/SysResult.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {

class CodeImage {
  public:
    using Opener = std::function<SysResult<UniqueFd>()>;

    // A file already open. signaturePath is empty when the image has none.
    static std::shared_ptr<const CodeImage> adopt(UniqueFd fd, std::string signaturePath);
    // A file known by its status, opened by `open` when it must be read.
    static std::shared_ptr<const CodeImage> known(const struct stat& status,
                                                  std::string signaturePath, Opener open);
    CodeImage(const CodeImage&) = delete;
    CodeImage& operator=(const CodeImage&) = delete;

    const FileIdentity& identity() const { return identity_; }
    const std::string& signaturePath() const { return signaturePath_; }
    // The open file, checked to be the version identity() names.
    [[nodiscard]] SysResult<int> descriptor() const;

    // What evaluating its signature gave: one evaluation serves every question asked of the
    // same image object (validity, then signing information).
    struct Evaluation {
        OSStatus status = errSecCSSignatureFailed;
        CodeRequirement::Facts facts;
        // The trust anchors' generation it was judged under, and holds under alone; 0 when
        // the anchors did not come into it (no signature at all).
        std::uint64_t anchorGeneration = 0;
    };
    // Shared, not copied: every check of every message asks.
    std::shared_ptr<const Evaluation> evaluation() const;
    void remember(std::shared_ptr<const Evaluation> evaluation) const;

  private:
    CodeImage(FileIdentity identity, std::string signaturePath, UniqueFd fd, Opener open)
        : identity_(identity),
          signaturePath_(std::move(signaturePath)),
          fd_(std::move(fd)),
          open_(std::move(open)) {}

    const FileIdentity identity_;
    const std::string signaturePath_;
    mutable Mutex mutex_;
    mutable UniqueFd fd_ QVD_GUARDED_BY(mutex_);
    const Opener open_;
    mutable std::shared_ptr<const Evaluation> evaluation_ QVD_GUARDED_BY(mutex_);
};

}  // namespace platform
