/*
 * Makes modes and settings from raw numbers; makeSettings checks nothing and takes the list over
 * as given, even an empty one.
 */
#include "platform/displaykit/VirtualDisplayModeRule.h"

#include <cmath>

namespace platform {

std::optional<VirtualDisplayMode> VirtualDisplayModeRule::makeMode(uint32_t width, uint32_t height,
                                                                   double refreshRate) {
    // NaN compares false with 0, so the last test alone would let it through.
    if (width == 0 || height == 0 || !std::isfinite(refreshRate) || refreshRate <= 0)
        return std::nullopt;
    return VirtualDisplayMode{width, height, refreshRate};
}

std::optional<VirtualDisplaySettings> VirtualDisplayModeRule::makeSettings(
    uint32_t hiDPI, std::vector<VirtualDisplayMode> modes) {
    return VirtualDisplaySettings{hiDPI, std::move(modes)};
}

}  // namespace platform
