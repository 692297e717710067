#include "platform/BundleInfo.h"

namespace platform {

std::optional<std::string> bundleShortVersionString() {
#ifdef QVD_VERSION
    std::string version = QVD_VERSION;
    if (!version.empty())
        return version;
#endif
    return std::nullopt;
}

}  // namespace platform
