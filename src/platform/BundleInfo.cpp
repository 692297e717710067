/*
 * Copies the stamped version constant into a string and maps empty text to nullopt.
 */
#include "platform/BundleInfo.h"

#include "qvd/Version.h"

namespace platform {

std::optional<std::string> bundleShortVersionString() {
    std::string version = qvd::kVersion;
    if (!version.empty())
        return version;
    return std::nullopt;
}

}  // namespace platform
