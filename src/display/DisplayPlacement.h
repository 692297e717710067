#pragma once

// The pure parts of placing a virtual display: where it goes beside the main display and
// whether a mode is the one wanted.

#include <cstdint>
#include <string_view>

#include "platform/DisplayServices.h"

namespace DisplayPlacement {

struct Origin {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const Origin&) const = default;
};

// Touches the arranged edge of `mainBounds`, centred along it; any string other than
// "bottom", "left" or "top" means right.
Origin targetOrigin(const platform::DisplayRect& mainBounds, int64_t logicalWidth,
                    int64_t logicalHeight, std::string_view arrangement);

// Exact logical and pixel size; a rate within 1.5 Hz, an unknown rate (0 or below), or a
// 60 Hz mode for a 30 Hz request.
bool matchesMode(const platform::DisplayMode* mode, int64_t logicalWidth, int64_t logicalHeight,
                 bool hiDPI, double refreshRate);

}  // namespace DisplayPlacement
