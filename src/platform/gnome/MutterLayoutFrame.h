#pragma once

// Mutter's layout in points, whichever layout mode it runs. In the logical mode the layout
// already is in points. In the physical mode it is in pixels, where a monitor at scale 2
// takes twice the room its points do, so no single factor turns it into points; instead
// each monitor keeps its relation to the primary one (the anchor): which edge it touches
// and how far its centre lies from the anchor's along that edge, in its own points. A
// monitor centred beside the primary one in points is centred beside it in pixels, as
// GNOME's own display settings show it. A monitor touching no edge of the anchor is
// placed by the anchor's scale alone.

#include <cstdint>
#include <optional>

#include "platform/gnome/MutterDisplayState.h"
#include "platform/gnome/MutterMonitorsConfig.h"

namespace platform {

struct MutterPointRect {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const MutterPointRect&) const = default;
};

class MutterLayoutFrame {
  public:
    explicit MutterLayoutFrame(const MutterDisplayState& state);

    // Where a logical monitor of the state sits, in points; nothing without a current mode.
    std::optional<MutterPointRect> pointRect(const MutterLogicalMonitor& logical) const;

    // The layout position for a monitor of `pixelWidth` x `pixelHeight` at `scale` whose
    // top-left corner is wanted at (x, y) in points. The anchor itself keeps its place.
    std::pair<int32_t, int32_t> layoutPosition(int64_t x, int64_t y, int64_t pixelWidth,
                                               int64_t pixelHeight, double scale,
                                               bool isAnchor) const;

    // Mutter wants the layout's top-left corner at 0,0: every logical monitor moves by the
    // same amount.
    static void normalize(MutterMonitorsConfig& config);

  private:
    const MutterDisplayState& state_;
    bool physical_;
    bool hasAnchor_ = false;
    // The anchor in layout units, and its scale.
    MutterLayoutRect anchor_;
    double anchorScale_ = 1;
};

}  // namespace platform
