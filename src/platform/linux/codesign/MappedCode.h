#pragma once

// The executable mappings of a process, from its /proc/<pid>/maps, and whether each is code
// that may run inside a signed program: the signed image itself, a library only root could
// have put there (root's file in folders that, up to /, only root may change: the system's
// libraries, or those an application installs beside itself), a library its vouching
// callback accepts (a signature of the program's own team), or the kernel's own pages.
// Anything else (a library from a folder others can write, as LD_PRELOAD or
// LD_LIBRARY_PATH may point at, a deleted or anonymous executable mapping) means code ran
// in the process that no signature covers.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Mutex.h"

namespace platform {

class MappedCode {
  public:
    struct Region {
        std::uint32_t major = 0;
        std::uint32_t minor = 0;
        std::uint64_t inode = 0;
        std::string path;  // as the kernel shows it; "[vdso]" and the like for its own
        bool operator==(const Region&) const = default;
    };

    // The executable regions, each file once; nothing when a line does not read.
    [[nodiscard]] static std::optional<std::vector<Region>> executableRegions(
        std::string_view maps);

    explicit MappedCode(std::size_t cacheCapacity = 512) : capacity_(cacheCapacity) {}

    // Asked about a library only root could not be shown to have placed: whether a
    // signature of the program's own team covers it.
    using Voucher = std::function<bool(const Region& library)>;

    // Every region is the image (device and inode) or trusted code; `refused` names the
    // first that is not.
    [[nodiscard]] bool onlyTrustedCode(const std::vector<Region>& regions, dev_t imageDevice,
                                       ino_t imageInode, std::string* refused = nullptr,
                                       const Voucher& vouch = nullptr);

  private:
    bool isRootsLibrary(const Region& region);

    const std::size_t capacity_;
    Mutex mutex_;
    bool isRootOnlyFolder(const std::string& folder);

    // Libraries and folders found to be root's alone; root alone could change that.
    std::vector<Region> trusted_ QVD_GUARDED_BY(mutex_);
    std::vector<std::string> trustedFolders_ QVD_GUARDED_BY(mutex_);
};

}  // namespace platform
