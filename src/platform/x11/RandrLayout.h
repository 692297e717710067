#pragma once

// Where everything goes on an X screen, computed from its state: no connection here.
//
// Callers speak coordinates relative to the main display's top-left corner (pixels, y
// downward), as every other backend does. X has none below zero, so a layout is laid onto
// the screen by shifting all of it (every active CRTC, every monitor) until its top-left
// corner is (0,0): a display left of the main display moves the main display right by its
// width, one above moves it down. The screen is then made exactly as large as the layout.
// Monitors that another client set without outputs are carried along with the shift.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/x11/RandrScreen.h"

namespace platform::x11 {

// One of our monitors, relative to the main display.
struct RandrPlacement {
    std::string name;
    RandrRect rect;
    uint32_t mmWidth = 0;
    uint32_t mmHeight = 0;
    bool operator==(const RandrPlacement&) const = default;
};

class RandrLayout {
  public:
    // The main display: the primary monitor, else the first, among those whose names do not
    // start with `ourPrefix`. Null when there is none.
    static const RandrMonitor* mainMonitor(const RandrState& state, std::string_view ourPrefix);

    // The change that leaves exactly `ours` (and no monitor named in `remove`) beside the
    // main display. Nothing, with a reason, when the layout is larger than the screen may
    // be.
    static std::optional<RandrChange> plan(const RandrState& state, const RandrMonitor& main,
                                           const std::vector<RandrPlacement>& ours,
                                           const std::vector<std::string>& remove,
                                           std::string* error = nullptr);

    // True when `change` would leave the server as `state` has it.
    static bool isNoop(const RandrState& state, const RandrChange& change);

    // A monitor of `scale` pixels per point covers scale x scale pixels per point of its
    // point rectangle. Both rectangles are relative to the main display (which has one pixel
    // per point): on the side where the monitor touches the main display the two share that
    // edge, and along it they share their centre, so a display centred beside the main one
    // in points is centred beside it in pixels too.
    static RandrRect pixelRect(const RandrRect& points, uint32_t scale, uint32_t mainWidth,
                               uint32_t mainHeight);
    // The inverse: the point rectangle of a monitor of `scale` with these pixels.
    static RandrRect pointRect(const RandrRect& pixels, uint32_t scale, uint32_t mainWidth,
                               uint32_t mainHeight);

    // A rectangle of the screen relative to the main display, and back.
    static RandrRect relative(const RandrRect& rect, const RandrMonitor& main);
    static RandrRect absolute(const RandrRect& rect, const RandrMonitor& main);
};

}  // namespace platform::x11
