/*
 * Computes display sizes and positions from plain values, keeping no state between calls, so the
 * functions can be used in any order. Both negotiators follow one path: derive a scale factor from
 * screen and decoder limits, apply it to each edge, round, cut down to the alignment, then raise
 * to an aligned minimum. A negotiated geometry can then be passed on to be enlarged to a desktop
 * of the same shape. The remaining functions place one rectangle beside another and turn fractions
 * into points inside a rectangle.
 */
#include "geometry/DisplayGeometryCalculator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace DisplayGeometryCalculator {

namespace {

// Source sizes beyond this many points are taken as this many. Twice the bound is still an
// exact double (2^53), so the source pixel sizes, and every scaled size derived from them
// with a factor of at most 1, convert to int64 without loss or overflow.
constexpr int64_t kMaxSourceLogicalSize = int64_t{1} << 52;

// Nearest integer, halves away from zero. Values outside int64 (only reachable through
// nonsensical negative caps) saturate instead of converting out of range.
int64_t roundToInt64(double v) {
    double r = std::round(v);
    if (std::isnan(r))
        return 0;
    // The bound is 2^63 because INT64_MAX has no exact double. -2^63 does convert, hence the
    // strict comparison below.
    if (r >= 9223372036854775808.0)
        return std::numeric_limits<int64_t>::max();
    if (r < -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

// v - v % a with truncating division: a positive value never grows.
int64_t alignDown(int64_t v, int64_t a) {
    return v - v % a;
}

int64_t smallestMultipleAtLeast(int64_t a, int64_t minimum) {
    // Rounds up by integer division, so a must be positive: for 48 and 320, 367 / 48 is 7, giving
    // 336.
    return (minimum + a - 1) / a * a;
}

// Zero and negative alignments become 2, which keeps the later modulo and division away from a
// zero divisor.
int64_t clampAlignment(int64_t a) {
    return std::clamp<int64_t>(a, 2, 64);
}

// Limits below 2 become 1, so the scale stays positive and the minimum sizes decide the result.
int64_t decoderLimit(int64_t value, int64_t cap) {
    return value < 2 ? 1 : std::min(value, cap);
}

int64_t fpsFor(int64_t maxFps) {
    return maxFps < 60 ? 30 : 60;
}

}  // namespace

std::pair<int64_t, int64_t> virtualDisplayLogicalSize(int64_t width, int64_t height) {
    int64_t w = std::clamp<int64_t>(width, minLogicalWidth, maxLogicalWidth);
    int64_t h = std::clamp<int64_t>(height, minLogicalHeight, maxLogicalHeight);
    // Clearing the low bit makes both sizes even: 1367 becomes 1366.
    return {w & ~int64_t{1}, h & ~int64_t{1}};
}

std::string_view rawValue(DisplayScalePreset preset) {
    switch (preset) {
        case DisplayScalePreset::largerText:
            return "largerText";
        case DisplayScalePreset::standard:
            return "standard";
        case DisplayScalePreset::moreSpace:
            return "moreSpace";
    }
    return "standard";
}

std::optional<DisplayScalePreset> scalePresetFromRawValue(std::string_view raw) {
    for (DisplayScalePreset p : allScalePresets) {
        if (rawValue(p) == raw)
            return p;
    }
    return std::nullopt;
}

Point arrangedOrigin(const Rect& mainBounds, const Size& virtualSize,
                     DisplayArrangement arrangement) {
    // Rectangles may come with negative extents; edges and sizes are those of the normalised one.
    double width = std::fabs(mainBounds.width);
    double height = std::fabs(mainBounds.height);
    double minX = std::min(mainBounds.x, mainBounds.x + mainBounds.width);
    double minY = std::min(mainBounds.y, mainBounds.y + mainBounds.height);
    double maxX = minX + width;
    double maxY = minY + height;
    // Centres the virtual display along the shared edge. A 1280x800 display beside a 1440x900 main
    // one at 0,0 gets cx 80 and cy 50, so right gives (1440, 50) and top gives (80, -800).
    double cx = std::round((width - virtualSize.width) * 0.5 + minX);
    double cy = std::round((height - virtualSize.height) * 0.5 + minY);
    switch (arrangement) {
        case DisplayArrangement::bottom:
            return {cx, maxY};
        case DisplayArrangement::right:
            return {maxX, cy};
        case DisplayArrangement::left:
            return {minX - virtualSize.width, cy};
        case DisplayArrangement::top:
            return {cx, minY - virtualSize.height};
    }
    return {maxX, cy};
}

int64_t lcm(int64_t a, int64_t b) {
    // Worked in 128 bits so that |INT64_MIN| and the product have room; the result saturates
    // (the callers only pass small alignments).
    using Wide = __int128;
    Wide absB = b < 0 ? -static_cast<Wide>(b) : static_cast<Wide>(b);
    Wide x = a;
    Wide y = absB;
    while (y != 0) {
        Wide t = x % y;
        x = y;
        y = t;
    }
    // With both inputs 0 the gcd is 0, and 1 replaces it to keep the division valid. For 16 and 24
    // it is 8, so the result is 2 * 24 = 48.
    Wide g = x < 2 ? 1 : x;
    Wide result = (static_cast<Wide>(a) / g) * absB;
    if (result > std::numeric_limits<int64_t>::max())
        return std::numeric_limits<int64_t>::max();
    if (result < std::numeric_limits<int64_t>::min())
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(result);
}

NegotiatedGeometry negotiate(const PhoneDisplaySpec& spec, DisplayScalePreset scalePreset) {
    double longEdge = static_cast<double>(std::max(spec.screenWidthPx, spec.screenHeightPx));
    double shortEdge = static_cast<double>(std::min(spec.screenWidthPx, spec.screenHeightPx));
    if (shortEdge <= 0) {
        longEdge = 1280;
        shortEdge = 720;
    }

    double dl = static_cast<double>(decoderLimit(spec.maxDecodeWidth, 2240));
    double ds = static_cast<double>(decoderLimit(spec.maxDecodeHeight, 1600));
    // One factor serves both edges, which keeps the panel's shape, and it never exceeds 1 here. A
    // 2400x1080 panel with ample decoder limits gets 2240 / 2400, about 0.933, hence 2240x1008.
    double k = std::min(ds / shortEdge, std::min(dl / longEdge, 1.0));

    switch (scalePreset) {
        case DisplayScalePreset::largerText:
            k = k * 0.8;
            break;
        case DisplayScalePreset::standard:
            break;
        // Uses wider caps and may exceed the panel's own pixels: a 1280x720 panel with ample
        // decoder limits gets factor 1.2, hence 1536x864.
        case DisplayScalePreset::moreSpace: {
            double dlWide = static_cast<double>(decoderLimit(spec.maxDecodeWidth, 2400));
            double dsWide = static_cast<double>(decoderLimit(spec.maxDecodeHeight, 1840));
            k = std::min(dsWide / shortEdge, std::min(dlWide / longEdge, k * 1.2));
            break;
        }
    }

    // Applied after the decoder caps, so the 320 and 240 minimums win over them. The second check
    // can only raise the factor further.
    if (k <= 320.0 / longEdge)
        k = 320.0 / longEdge;
    if (k <= 240.0 / shortEdge)
        k = 240.0 / shortEdge;

    int64_t aw = lcm(16, clampAlignment(spec.widthAlignment));
    int64_t ah = lcm(4, clampAlignment(spec.heightAlignment));
    int64_t minW = smallestMultipleAtLeast(aw, 320);
    int64_t minH = smallestMultipleAtLeast(ah, 240);

    // Rounding comes before aligning, because a product landing just under 2240 would otherwise
    // drop a whole step to 2224.
    int64_t w = alignDown(roundToInt64(std::min(longEdge * k, 2147483647.0)), aw);
    int64_t h = alignDown(roundToInt64(std::min(shortEdge * k, 2147483647.0)), ah);

    // Aligning down can undercut the minimum: with a step of 48, 320 falls to 288 and is raised to
    // 336, itself a multiple.
    int64_t pixelWidth = std::max(minW, w);
    int64_t pixelHeight = std::max(minH, h);
    return {pixelWidth, pixelHeight, pixelWidth / 2, pixelHeight / 2, fpsFor(spec.maxFps)};
}

std::optional<NegotiatedGeometry> extendedDesktop(const NegotiatedGeometry& geometry) {
    // Rejecting heights below 1 also prevents a division by zero further down.
    if (geometry.pixelWidth < 1 || geometry.pixelWidth > int64_t{maxPixelsWide} ||
        geometry.pixelHeight < 1 || geometry.pixelHeight > int64_t{maxPixelsHigh}) {
        return std::nullopt;
    }
    // Makes the logical height at least 540. The width follows from the aspect ratio, rounded up
    // to an even number: 2240x1008 gives 1200x540 logical and 2400x1080 pixels.
    int64_t p = std::max<int64_t>(geometry.pixelHeight, 1081);
    int64_t lh = p / 2;
    double n = std::ceil((static_cast<double>(lh) * static_cast<double>(geometry.pixelWidth) /
                          static_cast<double>(geometry.pixelHeight)) *
                         0.5);
    int64_t lw = 2 * static_cast<int64_t>(n);  // n <= 1440 * 3840 / 2: far inside int64
    if (lw < minLogicalWidth || lw > maxLogicalWidth)
        return std::nullopt;
    return NegotiatedGeometry{2 * lw, 2 * lh, lw, lh, geometry.fps};
}

NegotiatedGeometry negotiateSourceRect(int64_t sourceLogicalWidth, int64_t sourceLogicalHeight,
                                       const PhoneDisplaySpec& phoneSpec, int64_t maxLongEdge,
                                       int64_t maxShortEdge) {
    int64_t lw = std::clamp<int64_t>(sourceLogicalWidth, 160, kMaxSourceLogicalSize);
    int64_t lh = std::clamp<int64_t>(sourceLogicalHeight, 120, kMaxSourceLogicalSize);
    double pw = 2.0 * static_cast<double>(lw);
    double ph = 2.0 * static_cast<double>(lh);

    int64_t longEdge = std::max(phoneSpec.screenWidthPx, phoneSpec.screenHeightPx);
    int64_t shortEdge = std::min(phoneSpec.screenWidthPx, phoneSpec.screenHeightPx);
    int64_t dw = phoneSpec.maxDecodeWidth > 0 ? phoneSpec.maxDecodeWidth : 1;
    int64_t dh = phoneSpec.maxDecodeHeight > 0 ? phoneSpec.maxDecodeHeight : 1;
    // The tightest of three limits wins. The screen's own limit counts as at least 1280, so a
    // missing or tiny screen size does not shrink the result.
    double capLong =
        static_cast<double>(std::min({maxLongEdge, dw, std::max<int64_t>(longEdge, 1280)}));
    double capShort =
        static_cast<double>(std::min({maxShortEdge, dh, std::max<int64_t>(shortEdge, 720)}));

    // Only ever shrinks. A 1440x900 source is 2880x1800 pixels; caps of 2400 and 1080 give 0.6,
    // hence 1728x1080 at a 16 by 2 alignment.
    double f = 1.0;
    if (pw > capLong)
        f = std::min(f, capLong / pw);
    if (ph > capShort)
        f = std::min(f, capShort / ph);

    int64_t aw = lcm(16, clampAlignment(phoneSpec.widthAlignment));
    int64_t ah = lcm(2, clampAlignment(phoneSpec.heightAlignment));
    int64_t minW = smallestMultipleAtLeast(aw, 320);
    int64_t minH = smallestMultipleAtLeast(ah, 240);

    int64_t w = alignDown(roundToInt64(pw * f), aw);
    int64_t h = alignDown(roundToInt64(ph * f), ah);
    // The logical size returned is the clamped source size, not half the pixel size as in
    // negotiate.
    return {std::max(minW, w), std::max(minH, h), lw, lh, fpsFor(phoneSpec.maxFps)};
}

std::optional<Point> mapNormalizedPoint(double x, double y, const Rect& into) {
    if (!std::isfinite(x) || !std::isfinite(y))
        return std::nullopt;
    double width = std::fabs(into.width);
    double height = std::fabs(into.height);
    // Written as a negated comparison so that a NaN extent is rejected too.
    if (!(width > 1) || !(height > 1))
        return std::nullopt;
    auto clampFraction = [](double v) { return v <= 0 ? 0.0 : (v > 1 ? 1.0 : v); };
    // Scaling by the extent minus 1 keeps fraction 1 on the last point inside: x 1440 with width
    // 1280 maps to 2719, not 2720.
    return Point{into.x + std::max(width - 1, 1.0) * clampFraction(x),
                 into.y + std::max(height - 1, 1.0) * clampFraction(y)};
}

}  // namespace DisplayGeometryCalculator
