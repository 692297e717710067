/*
 * Converts monitor rectangles between mutter's layout units and points, in both directions. The
 * constructor picks the primary logical monitor as the anchor; pointRect() goes from layout to
 * points and layoutPosition() goes back, and both test the edges in the same order so that a
 * position read and written again lands where it was. In the logical mode, or without an anchor,
 * positions pass through with rounding only. normalize() is separate and works on a finished
 * configuration.
 */
#include "platform/gnome/MutterLayoutFrame.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace platform {

namespace {

int64_t rounded(double v) { return static_cast<int64_t>(std::round(v)); }

// Two layout coordinates meet when they are within a unit (points rounded either way).
bool meets(double a, double b) { return std::abs(a - b) <= 1.0; }

}  // namespace

// Keeps a reference to the state, which must outlive the frame. Without a primary monitor that has
// a layout rectangle, hasAnchor_ stays false and positions are no longer converted.
MutterLayoutFrame::MutterLayoutFrame(const MutterDisplayState& state)
    : state_(state), physical_(state.layoutMode == MutterLayoutMode::physical) {
    if (const MutterLogicalMonitor* primary = state.primary()) {
        if (auto rect = state.layoutRect(*primary)) {
            anchor_ = *rect;
            anchorScale_ = primary->scale > 0 ? primary->scale : 1;
            hasAnchor_ = true;
        }
    }
}

std::optional<MutterPointRect> MutterLayoutFrame::pointRect(
    const MutterLogicalMonitor& logical) const {
    const auto rect = state_.layoutRect(logical);
    if (!rect)
        return std::nullopt;
    if (!physical_)
        return MutterPointRect{rounded(rect->x), rounded(rect->y), rounded(rect->width),
                               rounded(rect->height)};
    const double scale = logical.scale > 0 ? logical.scale : 1;
    const double pw = rect->width / scale;
    const double ph = rect->height / scale;
    MutterPointRect out{rounded(rect->x), rounded(rect->y), rounded(pw), rounded(ph)};
    if (!hasAnchor_)
        return out;
    const MutterLayoutRect& a = anchor_;
    const double apw = a.width / anchorScale_;
    const double aph = a.height / anchorScale_;
    // Exact comparison is enough: the anchor's rectangle came from the same layoutRect() call on
    // the same state.
    const bool isAnchor = rect->x == a.x && rect->y == a.y && rect->width == a.width &&
                          rect->height == a.height;
    if (isAnchor)
        return MutterPointRect{rounded(a.x), rounded(a.y), rounded(apw), rounded(aph)};
    // Along an edge: the centre's distance from the anchor's, in this monitor's points.
    auto along = [&](double pos, double size, double apos, double asize, double apoints,
                     double points) {
        // Pixels are divided by this monitor's scale, not the anchor's. With a 3840x2160 anchor at
        // 0,0 and scale 2, a 1920x1080 monitor at 3840,540 and scale 1 has offset 1080 - 1080 = 0,
        // so its y becomes 540 - 540 = 0 and its x 1920.
        const double offset = (pos + size / 2) - (apos + asize / 2);
        return apos + apoints / 2 + offset / scale - points / 2;
    };
    double px, py;
    // In pixels touching edges are equal whole numbers, so no tolerance is needed. The left and
    // right edges are tested first: a monitor meeting the anchor only at a corner counts as beside
    // it.
    if (rect->x == a.x + a.width) {
        px = a.x + apw;
        py = along(rect->y, rect->height, a.y, a.height, aph, ph);
    } else if (rect->x + rect->width == a.x) {
        px = a.x - pw;
        py = along(rect->y, rect->height, a.y, a.height, aph, ph);
    } else if (rect->y == a.y + a.height) {
        py = a.y + aph;
        px = along(rect->x, rect->width, a.x, a.width, apw, pw);
    } else if (rect->y + rect->height == a.y) {
        py = a.y - ph;
        px = along(rect->x, rect->width, a.x, a.width, apw, pw);
    } else {
        px = a.x + (rect->x - a.x) / anchorScale_;
        py = a.y + (rect->y - a.y) / anchorScale_;
    }
    out.x = rounded(px);
    out.y = rounded(py);
    return out;
}

std::pair<int32_t, int32_t> MutterLayoutFrame::layoutPosition(int64_t x, int64_t y,
                                                              int64_t pixelWidth,
                                                              int64_t pixelHeight, double scale,
                                                              bool isAnchor) const {
    // Clamped before the cast, because converting a double outside the int32 range is undefined.
    auto clamp = [](double v) {
        return static_cast<int32_t>(std::clamp<double>(std::round(v), INT32_MIN, INT32_MAX));
    };
    if (!physical_ || !hasAnchor_ || isAnchor)
        return {clamp(static_cast<double>(x)), clamp(static_cast<double>(y))};
    if (scale <= 0)
        scale = 1;
    const MutterLayoutRect& a = anchor_;
    const double w = static_cast<double>(pixelWidth), h = static_cast<double>(pixelHeight);
    const double pw = w / scale, ph = h / scale;
    const double apw = a.width / anchorScale_, aph = a.height / anchorScale_;
    const double px = static_cast<double>(x), py = static_cast<double>(y);
    // The centre's distance from the anchor's in points, turned into this monitor's pixels.
    auto along = [&](double pos, double points, double apos, double apoints, double asize,
                     double size) {
        // The inverse of the step in pointRect(): the same 1920x1080 monitor wanted at 1920,0 has
        // offset 540 - 540 = 0, so y is 1080 - 540 = 540, and x is the anchor's right edge, 3840.
        const double offset = (pos + points / 2) - (apos + apoints / 2);
        return apos + asize / 2 + offset * scale - size / 2;
    };
    // A near miss of one point still snaps to the anchor's exact pixel edge, so rounding leaves no
    // gap or overlap there.
    if (meets(px, a.x + apw))
        return {clamp(a.x + a.width), clamp(along(py, ph, a.y, aph, a.height, h))};
    if (meets(px + pw, a.x))
        return {clamp(a.x - w), clamp(along(py, ph, a.y, aph, a.height, h))};
    if (meets(py, a.y + aph))
        return {clamp(along(px, pw, a.x, apw, a.width, w)), clamp(a.y + a.height)};
    if (meets(py + ph, a.y))
        return {clamp(along(px, pw, a.x, apw, a.width, w)), clamp(a.y - h)};
    return {clamp(a.x + (px - a.x) * anchorScale_), clamp(a.y + (py - a.y) * anchorScale_)};
}

void MutterLayoutFrame::normalize(MutterMonitorsConfig& config) {
    if (config.logicalMonitors.empty())
        return;
    int32_t minX = INT32_MAX, minY = INT32_MAX;
    for (const auto& l : config.logicalMonitors) {
        minX = std::min(minX, l.x);
        minY = std::min(minY, l.y);
    }
    // Monitors at x -1920 and 0 end at 0 and 1920.
    for (auto& l : config.logicalMonitors) {
        l.x -= minX;
        l.y -= minY;
    }
}

}  // namespace platform
