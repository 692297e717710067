/*
 * Declares the sizing and placement arithmetic for virtual displays as free functions over plain
 * value structs, with no shared state. A PhoneDisplaySpec and a scale preset go into negotiate,
 * which gives a NegotiatedGeometry; extendedDesktop takes such a geometry and may answer with
 * nothing. negotiateSourceRect starts from a source's logical size instead of a preset. Points and
 * rectangles use doubles, while negotiated sizes are whole numbers.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "geometry/DisplayArrangement.h"

namespace DisplayGeometryCalculator {

// The name a virtual display gets when the request names none.
inline constexpr std::string_view defaultDisplayName = "Quelna Extended";

// The logical sizes the display backend accepts, and the pixel size it can back them with.
inline constexpr int64_t minLogicalWidth = 512;
inline constexpr int64_t maxLogicalWidth = 1920;
inline constexpr int64_t minLogicalHeight = 320;
inline constexpr int64_t maxLogicalHeight = 1440;
// Both pixel limits are twice the logical maxima, 2 x 1920 = 3840 and 2 x 1440 = 2880, so even the
// largest logical size can be backed at two pixels per unit.
inline constexpr uint32_t maxPixelsWide = 3840;
inline constexpr uint32_t maxPixelsHigh = 2880;

// Bounds a requested logical size to what the display backend accepts:
// width 512..1920, height 320..1440, each then rounded down to an even number.
std::pair<int64_t, int64_t> virtualDisplayLogicalSize(int64_t width, int64_t height);

enum class DisplayScalePreset { largerText, standard, moreSpace };
// The length is written out by hand, so a preset added to the enum does not appear here until both
// the list and the 3 are changed.
inline constexpr std::array<DisplayScalePreset, 3> allScalePresets = {
    DisplayScalePreset::largerText, DisplayScalePreset::standard, DisplayScalePreset::moreSpace};
std::string_view rawValue(DisplayScalePreset preset);
std::optional<DisplayScalePreset> scalePresetFromRawValue(std::string_view raw);

struct Point {
    double x = 0;
    double y = 0;
    // Compares the doubles exactly, without a tolerance, so results of different calculations can
    // differ by a rounding step; a NaN coordinate makes a point unequal even to itself.
    bool operator==(const Point&) const = default;
};
struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

Point arrangedOrigin(const Rect& mainBounds, const Size& virtualSize,
                     DisplayArrangement arrangement);

struct PhoneDisplaySpec {
    int64_t screenWidthPx = 0;
    int64_t screenHeightPx = 0;
    int64_t logicalWidthVp = 0;
    int64_t logicalHeightVp = 0;
    int64_t maxDecodeWidth = 3840;
    int64_t maxDecodeHeight = 2160;
    int64_t widthAlignment = 16;
    int64_t heightAlignment = 2;
    int64_t maxFps = 0;
    bool operator==(const PhoneDisplaySpec&) const = default;
};

struct NegotiatedGeometry {
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    int64_t logicalWidth = 0;
    int64_t logicalHeight = 0;
    int64_t fps = 0;
    bool operator==(const NegotiatedGeometry&) const = default;
};

NegotiatedGeometry negotiate(const PhoneDisplaySpec& spec, DisplayScalePreset scalePreset);
std::optional<NegotiatedGeometry> extendedDesktop(const NegotiatedGeometry& geometry);
NegotiatedGeometry negotiateSourceRect(int64_t sourceLogicalWidth, int64_t sourceLogicalHeight,
                                       const PhoneDisplaySpec& phoneSpec,
                                       int64_t maxLongEdge = 1920, int64_t maxShortEdge = 1280);
std::optional<Point> mapNormalizedPoint(double x, double y, const Rect& into);

int64_t lcm(int64_t a, int64_t b);

}  // namespace DisplayGeometryCalculator
