/*
 * Turns a wanted set of monitors into a RandrChange by arithmetic on a given RandrState.
 * mainMonitor() picks the display that anchors the coordinates, and plan() gathers everything
 * relative to it, shifts the whole to start at (0,0) and checks the size. isNoop() compares such a
 * change with a state. pixelRect() and pointRect() convert between points and pixels in the same
 * coordinates relative to the main display.
 */
#include "platform/x11/RandrLayout.h"

#include <algorithm>
#include <limits>

namespace platform::x11 {

namespace {

bool hasPrefix(const std::string& name, std::string_view prefix) {
    // An empty prefix matches nothing; otherwise every monitor would count as ours and no main
    // display would be found.
    return !prefix.empty() && name.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Monitors without an area are passed over, even a primary one. The pointer leads into
// `state.monitors`, so it is good only as long as that vector is unchanged.
const RandrMonitor* RandrLayout::mainMonitor(const RandrState& state, std::string_view ourPrefix) {
    const RandrMonitor* first = nullptr;
    for (const auto& m : state.monitors) {
        if (hasPrefix(m.name, ourPrefix) || m.rect.width == 0 || m.rect.height == 0)
            continue;
        if (m.primary)
            return &m;
        if (!first)
            first = &m;
    }
    return first;
}

RandrRect RandrLayout::relative(const RandrRect& rect, const RandrMonitor& main) {
    return {rect.x - main.rect.x, rect.y - main.rect.y, rect.width, rect.height};
}

RandrRect RandrLayout::absolute(const RandrRect& rect, const RandrMonitor& main) {
    return {rect.x + main.rect.x, rect.y + main.rect.y, rect.width, rect.height};
}

// Example: the main display is 1920x1080 at (0,0) and one of ours is 1280 wide at x = -1280. Then
// minX is -1280, the main display's origin becomes 1280 and the screen is 3200 wide; the main CRTC
// moves to 1280 and our monitor is set at 0.
std::optional<RandrChange> RandrLayout::plan(const RandrState& state, const RandrMonitor& main,
                                             const std::vector<RandrPlacement>& ours,
                                             const std::vector<std::string>& remove,
                                             std::string* error) {
    std::vector<std::string> ourNames;
    for (const auto& p : ours)
        ourNames.push_back(p.name);
    // Everything that moves with the shift, relative to the main display.
    int64_t minX = std::numeric_limits<int64_t>::max(), minY = minX;
    // The range starts inverted, so the first rectangle sets all four bounds, and minX > maxX
    // later means there was none.
    int64_t maxX = std::numeric_limits<int64_t>::min(), maxY = maxX;
    auto extend = [&](const RandrRect& r) {
        minX = std::min<int64_t>(minX, r.x);
        minY = std::min<int64_t>(minY, r.y);
        maxX = std::max<int64_t>(maxX, r.maxX());
        maxY = std::max<int64_t>(maxY, r.maxY());
    };
    for (const auto& crtc : state.crtcs)
        extend(relative(crtc.rect, main));
    std::vector<const RandrMonitor*> carried;
    for (const auto& m : state.monitors) {
        // Monitors with outputs and automatic ones are left to follow their CRTCs. Those we place
        // or remove are handled on their own.
        if (m.automatic || !m.outputs.empty() || contains(ourNames, m.name) ||
            contains(remove, m.name))
            continue;
        carried.push_back(&m);
        extend(relative(m.rect, main));
    }
    for (const auto& p : ours)
        extend(p.rect);
    if (minX > maxX) {  // nothing at all: the main display alone, without a CRTC
        extend({0, 0, main.rect.width, main.rect.height});
    }
    // The main display's new origin on the screen.
    const int64_t originX = -minX;
    const int64_t originY = -minY;
    // A layout smaller than the server's minimum gets the minimum, with the spare room at the
    // right and bottom.
    const int64_t width = std::max<int64_t>(maxX - minX, state.minWidth);
    const int64_t height = std::max<int64_t>(maxY - minY, state.minHeight);
    // A maximum of 0 sets no limit. The int16_t limit holds regardless, because X coordinates are
    // signed 16-bit values.
    if ((state.maxWidth && width > state.maxWidth) ||
        (state.maxHeight && height > state.maxHeight) ||
        width > std::numeric_limits<int16_t>::max() ||
        height > std::numeric_limits<int16_t>::max()) {
        if (error) {
            *error = "a screen of " + std::to_string(width) + "x" + std::to_string(height) +
                     " is larger than the X server allows";
        }
        return std::nullopt;
    }
    // The shift from present screen positions, while originX is the final position. With the main
    // display already at 1280 and an unchanged layout, originX is 1280 and dx is 0.
    const int64_t dx = originX - main.rect.x;
    const int64_t dy = originY - main.rect.y;
    RandrChange change;
    change.deleteMonitors = remove;
    for (const auto& crtc : state.crtcs) {
        // Each CRTC is listed even when the shift is zero; applying the change passes over those
        // already in place.
        change.moves.push_back({crtc.id, static_cast<int32_t>(crtc.rect.x + dx),
                                static_cast<int32_t>(crtc.rect.y + dy)});
    }
    change.screenSize = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    if (dx != 0 || dy != 0) {
        for (const RandrMonitor* m : carried) {
            change.setMonitors.push_back(
                {m->name,
                 {static_cast<int32_t>(m->rect.x + dx), static_cast<int32_t>(m->rect.y + dy),
                  m->rect.width, m->rect.height},
                 m->mmWidth,
                 m->mmHeight});
        }
    }
    for (const auto& p : ours) {
        // Our rectangles are relative to the main display, so they take its new origin, not the
        // shift used for screen positions.
        change.setMonitors.push_back(
            {p.name,
             {static_cast<int32_t>(p.rect.x + originX), static_cast<int32_t>(p.rect.y + originY),
              p.rect.width, p.rect.height},
             p.mmWidth,
             p.mmHeight});
    }
    return change;
}

bool RandrLayout::isNoop(const RandrState& state, const RandrChange& change) {
    for (const auto& name : change.deleteMonitors) {
        if (state.monitor(name))
            return false;
    }
    for (const auto& move : change.moves) {
        const RandrCrtc* crtc = state.crtc(move.crtc);
        if (!crtc || crtc->rect.x != move.x || crtc->rect.y != move.y)
            return false;
    }
    if (change.screenSize &&
        (change.screenSize->first != state.width || change.screenSize->second != state.height))
        return false;
    // plan() asks for monitors without outputs, so a monitor of the same name that has outputs
    // counts as a difference.
    for (const auto& spec : change.setMonitors) {
        const RandrMonitor* m = state.monitor(spec.name);
        if (!m || m->rect != spec.rect || m->mmWidth != spec.mmWidth ||
            m->mmHeight != spec.mmHeight || !m->outputs.empty())
            return false;
    }
    return true;
}

namespace {

// One axis of pixelRect: `at` and `length` in points, the result's start in pixels.
int64_t pixelStart(int64_t at, int64_t length, int64_t pixels, int64_t mainLength) {
    // With a length of 1000, 2000 pixels and a main length of 1920: a start of 1920 stays, -1000
    // becomes -2000 so the far edge stays at 0, and 40 becomes -460 so the centre stays at 540.
    if (at >= mainLength)
        return at;  // after the main display: the near edge stays
    if (at + length <= 0)
        return at + length - pixels;    // before it: the far edge stays
    return at - (pixels - length) / 2;  // beside it along this axis: the centre stays
}

// Undoes pixelStart() from the pixel length: with 2000 pixels and 1000 points, -2000 goes back to
// -1000 and -460 to 40.
int64_t pointStart(int64_t at, int64_t pixels, int64_t length, int64_t mainLength) {
    if (at >= mainLength)
        return at;
    if (at + pixels <= 0)
        return at + pixels - length;
    return at + (pixels - length) / 2;
}

}  // namespace

RandrRect RandrLayout::pixelRect(const RandrRect& points, uint32_t scale, uint32_t mainWidth,
                                 uint32_t mainHeight) {
    // A scale of 0 is treated as 1. The products are formed in 64 bits.
    const int64_t s = std::max<uint32_t>(scale, 1);
    const int64_t w = int64_t{points.width} * s;
    const int64_t h = int64_t{points.height} * s;
    return {static_cast<int32_t>(pixelStart(points.x, points.width, w, mainWidth)),
            static_cast<int32_t>(pixelStart(points.y, points.height, h, mainHeight)),
            static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

RandrRect RandrLayout::pointRect(const RandrRect& pixels, uint32_t scale, uint32_t mainWidth,
                                 uint32_t mainHeight) {
    const uint32_t s = std::max<uint32_t>(scale, 1);
    // Whole division drops the remainder: 1921 pixels at scale 2 are 960 points.
    const int64_t w = pixels.width / s;
    const int64_t h = pixels.height / s;
    return {static_cast<int32_t>(pointStart(pixels.x, pixels.width, w, mainWidth)),
            static_cast<int32_t>(pointStart(pixels.y, pixels.height, h, mainHeight)),
            static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

}  // namespace platform::x11
