/*
 * Expands the applied settings into the listed modes in two passes: the first appends each
 * accepted mode and its half-size variants in settings order, the second marks duplicates. The
 * marking waits for the complete list, because a matching 1x mode may come after the 2x one.
 */
#include "platform/displaykit/VirtualDisplayModeList.h"

#include <algorithm>
#include <limits>

namespace platform {

std::vector<ListedMode> virtualDisplayModeList(const VirtualDisplaySettings& settings,
                                               const ModeListOptions& options) {
    const uint32_t maxW =
        options.maxPixelsWide ? options.maxPixelsWide : std::numeric_limits<uint32_t>::max();
    const uint32_t maxH =
        options.maxPixelsHigh ? options.maxPixelsHigh : std::numeric_limits<uint32_t>::max();
    std::vector<ListedMode> out;
    for (const VirtualDisplayMode& m : settings.modes) {
        if (m.width == 0 || m.height == 0 || m.width > maxW || m.height > maxH)
            continue;
        out.push_back({m.width, m.height, m.width, m.height, m.refreshRate, true, false});
        // Odd sizes get no 2x variant, as halving would lose a pixel: 2560x1440 also lists
        // 1280x720 points over 2560x1440 pixels, 1365x768 lists only itself.
        if (settings.hiDPI && options.allowHiDPI && m.width % 2 == 0 && m.height % 2 == 0) {
            ListedMode hi{m.width / 2, m.height / 2, m.width, m.height, m.refreshRate, true, false};
            if (options.unusableHiDPICopies) {
                ListedMode copy = hi;
                copy.usable = false;
                out.push_back(copy);
            }
            out.push_back(hi);
        }
    }
    for (ListedMode& m : out) {
        if (m.pixelWidth == m.width)
            continue;
        m.duplicateLowResolution = std::any_of(out.begin(), out.end(), [&](const ListedMode& o) {
            return o.pixelWidth == o.width && o.width == m.width && o.height == m.height;
        });
    }
    return out;
}

}  // namespace platform
