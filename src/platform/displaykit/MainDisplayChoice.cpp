/*
 * Picks the main output from a listing and shifts desktop coordinates by its corner.
 */
#include "platform/displaykit/MainDisplayChoice.h"

namespace platform {

const DesktopOutput* MainDisplayChoice::choose(
    const std::vector<DesktopOutput>& outputs, const std::optional<std::string>& preferred,
    const std::set<std::string>& ours) {
    for (const DesktopOutput& o : outputs) {
        if (!o.active || ours.count(o.name))
            continue;
        if (!preferred || *preferred == o.name)
            return &o;
    }
    return nullptr;
}

// With the main output at (1920, 0), an output at desktop (0, 0) gets x = -1920; its size is
// unchanged.
DisplayRect MainDisplayChoice::relativeBounds(const DesktopOutput& output) const {
    return {static_cast<double>(output.x - x_), static_cast<double>(output.y - y_),
            static_cast<double>(output.width), static_cast<double>(output.height)};
}

}  // namespace platform
