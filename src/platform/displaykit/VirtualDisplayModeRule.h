#pragma once

// The one rule every backend makes modes and settings by: a mode needs a width and a height
// above 0 and a refresh rate that is finite and above 0 (a rate of 0 means "unknown" when a
// system reports a mode, never a rate to offer). Settings take any list of made modes.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/VirtualDisplayRuntime.h"

namespace platform {

class VirtualDisplayModeRule {
  public:
    static std::optional<VirtualDisplayMode> makeMode(uint32_t width, uint32_t height,
                                                      double refreshRate);
    static std::optional<VirtualDisplaySettings> makeSettings(
        uint32_t hiDPI, std::vector<VirtualDisplayMode> modes);
};

}  // namespace platform
