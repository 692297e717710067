#pragma once

#include <cstdint>
#include <vector>

#include "platform/VirtualDisplayRuntime.h"

namespace platform {

// One mode a virtual display lists: its point size, pixel size and rate.
struct ListedMode {
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t pixelWidth = 0;
    uint64_t pixelHeight = 0;
    double refreshRate = 0;
    bool usable = true;
    bool duplicateLowResolution = false;
    bool operator==(const ListedMode&) const = default;
};

struct ModeListOptions {
    // Zero means no limit.
    uint32_t maxPixelsWide = 0;
    uint32_t maxPixelsHigh = 0;
    bool allowHiDPI = true;
    // Lists an unusable copy before each HiDPI mode.
    bool unusableHiDPICopies = false;
};

// The modes the applied settings give: each 1x mode within the pixel limits and, for HiDPI,
// its 2x variant at half the size; a 2x mode whose point size a 1x mode also has is marked
// duplicateLowResolution.
std::vector<ListedMode> virtualDisplayModeList(const VirtualDisplaySettings& settings,
                                               const ModeListOptions& options);

}  // namespace platform
