// Points and mutter's layout: in the physical mode a HiDPI monitor placed beside the primary
// one, centred in points, is centred in pixels, and reads back at the same points.

#include <gtest/gtest.h>

#include <string>

#include "platform/gnome/MutterLayoutFrame.h"

namespace {

using platform::MutterDisplayState;
using platform::MutterLayoutFrame;
using platform::MutterLayoutMode;
using platform::MutterMonitorsConfig;
using platform::MutterPointRect;

// The primary is at index 0 and the virtual monitor at index 1, which the tests rely on when they
// index logicalMonitors. Positions go in as given, so they are pixels in the physical mode and
// points in the logical one.
MutterDisplayState twoMonitors(MutterLayoutMode mode, int32_t vx, int32_t vy, double scale,
                               int32_t mx = 0, int32_t my = 0) {
    MutterDisplayState s;
    s.layoutMode = mode;
    s.monitors.push_back({"Meta-0", "MetaVendor", "MetaVirtualMonitor", "0x00",
                          {{"1440x900@60.000", 1440, 900, 60, 1, {1}, true, true}}});
    s.monitors.push_back({"Meta-1", "MetaVendor", "Virtual remote monitor", "0x01",
                          {{"2560x1600@60.000", 2560, 1600, 60, 2, {1, 2, 3}, true, true}}});
    s.logicalMonitors.push_back({mx, my, 1, 0, true, {"Meta-0"}});
    s.logicalMonitors.push_back({vx, vy, scale, 0, false, {"Meta-1"}});
    return s;
}

TEST(MutterLayoutFrame, EachSideInPointsIsTheSameSideCentredInPixelsAndReadsBack) {
    struct Case {
        const char* side;
        int64_t x, y;                  // wanted, points, relative to the primary
        int32_t layoutX, layoutY;      // mutter's layout before it is moved to 0,0
        int32_t mainX, mainY;          // the primary after that move
    };
    // Right: 50 points is (900 - 800) / 2, while in pixels the monitor is 1600 high, so (900 -
    // 1600) / 2 = -350. Moving the corner to 0,0 adds 350 to both, which puts the primary at
    // 0,350. Bottom works the same way across: 80 is (1440 - 1280) / 2 and -560 is (1440 - 2560) /
    // 2.
    for (const Case& c : {Case{"right", 1440, 50, 1440, -350, 0, 350},
                          Case{"bottom", 80, 900, -560, 900, 560, 0},
                          Case{"left", -1280, 50, -2560, -350, 2560, 350},
                          Case{"top", 80, -800, -560, -1600, 560, 1600}}) {
        SCOPED_TRACE(c.side);
        const MutterDisplayState before = twoMonitors(MutterLayoutMode::physical, 1440, 0, 1);
        const MutterLayoutFrame frame(before);
        // The frame is built from the layout before the change, where the virtual monitor still
        // has scale 1, so the new scale is passed in with the pixel size. The last argument says
        // whether the monitor is the anchor.
        auto [lx, ly] = frame.layoutPosition(c.x, c.y, 2560, 1600, 2, false);
        EXPECT_EQ(lx, c.layoutX);
        EXPECT_EQ(ly, c.layoutY);
        auto config = MutterMonitorsConfig::fromState(before);
        config.logicalMonitorOf("Meta-1")->x = lx;
        config.logicalMonitorOf("Meta-1")->y = ly;
        config.logicalMonitorOf("Meta-1")->scale = 2;
        // Shifts both monitors together so that the layout starts at 0,0; their distance stays the
        // same, which the read-back below depends on.
        MutterLayoutFrame::normalize(config);
        const auto* main = config.logicalMonitorOf("Meta-0");
        EXPECT_EQ(main->x, c.mainX);
        EXPECT_EQ(main->y, c.mainY);

        const auto* ours = config.logicalMonitorOf("Meta-1");
        const MutterDisplayState after = twoMonitors(MutterLayoutMode::physical, ours->x,
                                                     ours->y, 2, main->x, main->y);
        const MutterLayoutFrame read(after);
        auto mainRect = read.pointRect(after.logicalMonitors[0]);
        auto rect = read.pointRect(after.logicalMonitors[1]);
        ASSERT_TRUE(mainRect && rect);
        EXPECT_EQ(*mainRect, (MutterPointRect{c.mainX, c.mainY, 1440, 900}));
        // Only the distance to the primary is compared, as normalising may have moved both. For
        // the right side the pixel offset of 0 - 350 = -350 has to read back as 50 points.
        EXPECT_EQ(rect->x - mainRect->x, c.x);
        EXPECT_EQ(rect->y - mainRect->y, c.y);
        EXPECT_EQ(rect->width, 1280);
        EXPECT_EQ(rect->height, 800);
    }
}

TEST(MutterLayoutFrame, TheLogicalModeIsAlreadyInPoints) {
    const MutterDisplayState state = twoMonitors(MutterLayoutMode::logical, 1440, 50, 2);
    const MutterLayoutFrame frame(state);
    EXPECT_EQ(*frame.pointRect(state.logicalMonitors[1]), (MutterPointRect{1440, 50, 1280, 800}));
    // Layout and points are the same unit here, so a position goes through unchanged, negative
    // ones included; only the size is divided, 2560 / 2 = 1280.
    EXPECT_EQ(frame.layoutPosition(-1280, 50, 2560, 1600, 2, false),
              (std::pair<int32_t, int32_t>{-1280, 50}));
    // A fractional scale: 2560 / 1.25 = 2048 points.
    const MutterDisplayState fractional = twoMonitors(MutterLayoutMode::logical, 1440, 0, 1.25);
    EXPECT_EQ(MutterLayoutFrame(fractional).pointRect(fractional.logicalMonitors[1])->width, 2048);
}

TEST(MutterLayoutFrame, AMonitorOffEveryEdgeMovesByTheAnchorsScale) {
    const MutterDisplayState state = twoMonitors(MutterLayoutMode::physical, 3000, 2000, 2);
    const MutterLayoutFrame frame(state);
    // At 3000,2000 the monitor touches neither the right edge at 1440 nor the bottom at 900, so
    // there is no side to centre on. The anchor has scale 1, which keeps the numbers the same,
    // while the size still uses the monitor's own scale of 2.
    EXPECT_EQ(*frame.pointRect(state.logicalMonitors[1]), (MutterPointRect{3000, 2000, 1280, 800}));
    EXPECT_EQ(frame.layoutPosition(3000, 2000, 2560, 1600, 2, false),
              (std::pair<int32_t, int32_t>{3000, 2000}));
    // The anchor keeps its place whatever is asked.
    EXPECT_EQ(frame.layoutPosition(0, 0, 1440, 900, 1, true), (std::pair<int32_t, int32_t>{0, 0}));
}

}  // namespace
