/*
 * Binds an open descriptor to the identity its file had when adopted.
 */
#include "platform/linux/CodeImage.h"

namespace platform {

FileIdentity FileIdentity::of(const struct stat& status) {
    return FileIdentity{
        static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
        static_cast<std::int64_t>(status.st_size), static_cast<std::int64_t>(status.st_ctim.tv_sec),
        static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

std::shared_ptr<const CodeImage> CodeImage::adopt(UniqueFd fd, std::string signaturePath) {
    struct stat status {};
    // Reading the status through the descriptor describes the file really held, even if its path
    // now names another. Directories, pipes and devices give null.
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
    return std::shared_ptr<const CodeImage>(
        new CodeImage(std::move(fd), FileIdentity::of(status), std::move(signaturePath)));
}

}  // namespace platform
