/*
 * Builds image objects over a descriptor already open, or from a file status and a function that
 * opens the file later. The identity is fixed at creation; descriptor opens on first need and
 * keeps a file only if it matches. One mutex guards the descriptor and the remembered evaluation.
 */
#include "platform/linux/codesign/CodeImage.h"

namespace platform {

std::shared_ptr<const CodeImage> CodeImage::adopt(UniqueFd fd, std::string signaturePath) {
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
    return std::shared_ptr<const CodeImage>(
        new CodeImage(FileIdentity::of(status), std::move(signaturePath), std::move(fd), {}));
}

std::shared_ptr<const CodeImage> CodeImage::known(const struct stat& status,
                                                  std::string signaturePath, Opener open) {
    if (!S_ISREG(status.st_mode) || !open)
        return nullptr;
    return std::shared_ptr<const CodeImage>(
        new CodeImage(FileIdentity::of(status), std::move(signaturePath), {}, std::move(open)));
}

SysResult<int> CodeImage::descriptor() const {
    // Held while open_ runs, so concurrent callers do not open the file twice.
    MutexLock lock(mutex_);
    if (!fd_) {
        if (!open_)
            return SysError{EBADF, "no image"};
        auto opened = open_();
        if (!opened)
            return opened.error();
        struct stat status {};
        if (::fstat(opened->get(), &status) != 0)
            return SysError::fromErrno("image");
        // The process may have run another program since it was looked at.
        if (FileIdentity::of(status) != identity_)
            return SysError{ESTALE, "image changed"};
        // Stored only after the identity check, so a failed attempt leaves fd_ unset and the next
        // call tries again.
        fd_ = std::move(*opened);
    }
    return fd_.get();
}

std::shared_ptr<const CodeImage::Evaluation> CodeImage::evaluation() const {
    MutexLock lock(mutex_);
    return evaluation_;
}

void CodeImage::remember(std::shared_ptr<const Evaluation> evaluation) const {
    MutexLock lock(mutex_);
    evaluation_ = std::move(evaluation);
}

}  // namespace platform
