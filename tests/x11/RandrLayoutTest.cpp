// Where the RandR layer puts things, computed from a screen's state alone: the shift that
// keeps X's coordinates at zero or above, the screen's size, and a HiDPI monitor's pixels
// beside the main display.

#include <gtest/gtest.h>

#include "platform/x11/RandrLayout.h"

namespace {

using platform::x11::RandrChange;
using platform::x11::RandrCrtc;
using platform::x11::RandrCrtcMove;
using platform::x11::RandrLayout;
using platform::x11::RandrMonitor;
using platform::x11::RandrRect;
using platform::x11::RandrState;

// A screen with the main display (1440x900, CRTC 1) at `mainAt`, and optionally a second
// real display (CRTC 2) and someone else's monitor without outputs.
RandrState screen(RandrRect mainAt, std::optional<RandrRect> second = std::nullopt) {
    RandrState s;
    s.width = static_cast<uint32_t>(mainAt.maxX());
    s.height = static_cast<uint32_t>(mainAt.maxY());
    s.minWidth = s.minHeight = 64;
    s.maxWidth = s.maxHeight = 32767;
    s.crtcs.push_back({1, mainAt, 10, RR_Rotate_0, {100}});
    s.monitors.push_back({"DUMMY0", true, true, mainAt, 381, 238, {100}});
    if (second) {
        s.crtcs.push_back({2, *second, 11, RR_Rotate_0, {101}});
        s.monitors.push_back({"DUMMY1", false, true, *second, 300, 200, {101}});
        s.width = static_cast<uint32_t>(std::max(mainAt.maxX(), second->maxX()));
        s.height = static_cast<uint32_t>(std::max(mainAt.maxY(), second->maxY()));
    }
    return s;
}

TEST(RandrLayout, AHiDPIMonitorTouchesTheSameEdgeAndIsCentredAlongIt) {
    struct Case {
        const char* side;
        RandrRect points;
        RandrRect pixels;
    };
    // 1280x800 points beside a 1440x900 main display, at the display layer's origins.
    const Case cases[] = {
        {"right", {1440, 50, 1280, 800}, {1440, -350, 2560, 1600}},
        {"bottom", {80, 900, 1280, 800}, {-560, 900, 2560, 1600}},
        {"left", {-1280, 50, 1280, 800}, {-2560, -350, 2560, 1600}},
        {"top", {80, -800, 1280, 800}, {-560, -1600, 2560, 1600}},
        // Odd leftovers round the same way both ways.
        {"right of an odd height", {1440, 51, 1280, 800}, {1440, -349, 2560, 1600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.side);
        EXPECT_EQ(RandrLayout::pixelRect(c.points, 2, 1440, 900), c.pixels);
        EXPECT_EQ(RandrLayout::pointRect(c.pixels, 2, 1440, 900), c.points);
        // One pixel per point: the same rectangle.
        EXPECT_EQ(RandrLayout::pixelRect(c.points, 1, 1440, 900), c.points);
        EXPECT_EQ(RandrLayout::pointRect(c.points, 1, 1440, 900), c.points);
    }
}

TEST(RandrLayout, TheLayoutIsShiftedOntoTheScreenAndSizedToIt) {
    const RandrState s = screen({0, 0, 1440, 900});
    const RandrMonitor& main = s.monitors[0];
    auto change = RandrLayout::plan(s, main, {{"QVD-1", {-2560, -350, 2560, 1600}, 339, 212}}, {});
    ASSERT_TRUE(change);
    EXPECT_EQ(change->moves, (std::vector<RandrCrtcMove>{{1, 2560, 350}}));
    EXPECT_EQ(change->screenSize, (std::pair<uint32_t, uint32_t>{4000, 1600}));
    ASSERT_EQ(change->setMonitors.size(), 1u);
    EXPECT_EQ(change->setMonitors[0].rect, (RandrRect{0, 0, 2560, 1600}));

    // The same layout read back from a screen shifted so: no change at all.
    RandrState shifted = screen({2560, 350, 1440, 900});
    shifted.width = 4000;
    shifted.height = 1600;
    shifted.monitors.push_back({"QVD-1", false, false, {0, 0, 2560, 1600}, 339, 212, {}});
    auto again = RandrLayout::plan(shifted, shifted.monitors[0],
                                   {{"QVD-1", {-2560, -350, 2560, 1600}, 339, 212}}, {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(RandrLayout::isNoop(shifted, *again));
    EXPECT_FALSE(RandrLayout::isNoop(s, *change));

    // Removed, the main display goes back to the origin and the screen to its size.
    auto removed = RandrLayout::plan(shifted, shifted.monitors[0], {}, {"QVD-1"});
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->moves, (std::vector<RandrCrtcMove>{{1, 0, 0}}));
    EXPECT_EQ(removed->screenSize, (std::pair<uint32_t, uint32_t>{1440, 900}));
    EXPECT_EQ(removed->deleteMonitors, (std::vector<std::string>{"QVD-1"}));
    EXPECT_TRUE(removed->setMonitors.empty());
}

TEST(RandrLayout, OtherDisplaysAndMonitorsMoveWithTheShift) {
    // A second display left of the main one keeps the main display off the origin already.
    RandrState s = screen({1024, 0, 1440, 900}, RandrRect{0, 0, 1024, 768});
    s.monitors.push_back({"OTHER", false, false, {100, 100, 400, 300}, 100, 80, {}});
    const RandrMonitor& main = s.monitors[0];
    auto change = RandrLayout::plan(s, main, {{"QVD-1", {80, -800, 1280, 800}, 339, 212}}, {});
    ASSERT_TRUE(change);
    EXPECT_EQ(change->moves, (std::vector<RandrCrtcMove>{{1, 1024, 800}, {2, 0, 800}}));
    EXPECT_EQ(change->screenSize, (std::pair<uint32_t, uint32_t>{2464, 1700}));
    ASSERT_EQ(change->setMonitors.size(), 2u);
    EXPECT_EQ(change->setMonitors[0].name, "OTHER");
    EXPECT_EQ(change->setMonitors[0].rect, (RandrRect{100, 900, 400, 300}));
    EXPECT_EQ(change->setMonitors[0].mmWidth, 100u);
    EXPECT_EQ(change->setMonitors[1].rect, (RandrRect{1104, 0, 1280, 800}));
    // Our monitors are never the main display.
    s.monitors.insert(s.monitors.begin(), {"QVD-9", true, false, {0, 0, 10, 10}, 1, 1, {}});
    EXPECT_EQ(RandrLayout::mainMonitor(s, "QVD-")->name, "DUMMY0");
}

TEST(RandrLayout, ALayoutLargerThanTheServerAllowsIsRefused) {
    RandrState s = screen({0, 0, 1440, 900});
    s.maxWidth = 8192;
    std::string error;
    EXPECT_FALSE(
        RandrLayout::plan(s, s.monitors[0], {{"QVD-1", {1440, 0, 7000, 900}, 1, 1}}, {}, &error));
    EXPECT_NE(error.find("8440x900"), std::string::npos) << error;
    EXPECT_TRUE(RandrLayout::plan(s, s.monitors[0], {{"QVD-1", {1440, 0, 6752, 900}, 1, 1}}, {}));
}

}  // namespace
