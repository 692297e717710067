/*
 * Packs the stat fields that tell file versions apart into fixed-width integers; the initializer
 * is positional, so it follows FileIdentity's declaration order.
 */
#include "platform/linux/sys/FileIdentity.h"

namespace platform {

FileIdentity FileIdentity::of(const struct stat& status) {
    return FileIdentity{
        static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
        static_cast<std::int64_t>(status.st_size), static_cast<std::int64_t>(status.st_ctim.tv_sec),
        static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

}  // namespace platform
