#include "platform/linux/CodeImage.h"

#include <unistd.h>

namespace platform {

FileIdentity FileIdentity::of(const struct stat& status) {
    return FileIdentity{
        static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
        static_cast<std::int64_t>(status.st_size), static_cast<std::int64_t>(status.st_ctim.tv_sec),
        static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

std::shared_ptr<const CodeImage> CodeImage::adopt(int fd, std::string signaturePath) {
    struct stat status {};
    if (fd < 0)
        return nullptr;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<const CodeImage>(
        new CodeImage(fd, FileIdentity::of(status), std::move(signaturePath)));
}

CodeImage::~CodeImage() {
    ::close(fd_);
}

}  // namespace platform
