/*
 * Checks the display geometry functions against tables of inputs and exact expected results. Most
 * tests loop over a local array of cases and print the failing input. They cover the text names of
 * the enums, the clamped logical size, the place beside the main display, the stream size for a
 * phone screen or a source rectangle, the fit to the virtual display's limits, and the mapping of
 * fractions to points. The functions are called with plain values and share no state, so the tests
 * can run in any order. Extreme integers, NaN and infinity stand beside ordinary sizes to pin down
 * clamping and overflow.
 */
#include "geometry/DisplayGeometryCalculator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace G = DisplayGeometryCalculator;
using G::DisplayScalePreset;
using G::NegotiatedGeometry;
using G::PhoneDisplaySpec;

// The ends of the int64_t range. Adding to, doubling or negating such values can overflow, which
// is undefined for signed integers, so the functions have to clamp or saturate first.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a spec from what a case cares about. The defaults are limits of 3840 x 2160, alignment 16
// x 2 and 60 frames; the third and fourth fields of the spec stay 0.
PhoneDisplaySpec phone(int64_t w, int64_t h, int64_t decW = 3840, int64_t decH = 2160,
                       int64_t wa = 16, int64_t ha = 2, int64_t fps = 60) {
    return PhoneDisplaySpec{w, h, 0, 0, decW, decH, wa, ha, fps};
}

TEST(DisplayGeometryRawValues, ArrangementsAndPresetsMatchExactly) {
    // Fixes the order as well as the content; the loop below relies on it, pairing names and
    // values by index.
    EXPECT_EQ(G::allArrangements, (std::array{DisplayArrangement::bottom, DisplayArrangement::right,
                                              DisplayArrangement::left, DisplayArrangement::top}));
    const char* arrangementRaw[] = {"bottom", "right", "left", "top"};
    for (size_t i = 0; i < G::allArrangements.size(); ++i) {
        EXPECT_EQ(G::rawValue(G::allArrangements[i]), arrangementRaw[i]);
        EXPECT_EQ(G::arrangementFromRawValue(arrangementRaw[i]), G::allArrangements[i]);
    }
    EXPECT_EQ(G::allScalePresets,
              (std::array{DisplayScalePreset::largerText, DisplayScalePreset::standard,
                          DisplayScalePreset::moreSpace}));
    const char* presetRaw[] = {"largerText", "standard", "moreSpace"};
    for (size_t i = 0; i < G::allScalePresets.size(); ++i) {
        EXPECT_EQ(G::rawValue(G::allScalePresets[i]), presetRaw[i]);
        EXPECT_EQ(G::scalePresetFromRawValue(presetRaw[i]), G::allScalePresets[i]);
    }
    // Names must match to the letter: another case, a trailing space or an unknown word gives no
    // value and no default.
    for (const char* bad : {"Bottom", "BOTTOM", "center", "", "bottom "}) {
        EXPECT_FALSE(G::arrangementFromRawValue(bad)) << bad;
    }
    for (const char* bad : {"Standard", "largertext", "MoreSpace", "", "standard\n"}) {
        EXPECT_FALSE(G::scalePresetFromRawValue(bad)) << bad;
    }
}

TEST(DisplayGeometryLogicalSize, BoundsAndEvenSizes) {
    struct Case {
        int64_t w, h, ew, eh;
    } cases[] = {
        {511, 319, 512, 320},     {512, 320, 512, 320},     {1281, 801, 1280, 800},
        {1919, 1439, 1918, 1438}, {1920, 1440, 1920, 1440}, {1921, 1441, 1920, 1440},
        {kMax, kMax, 1920, 1440}, {-1, -5, 512, 320},       {kMin, kMin, 512, 320},
        {0, 0, 512, 320},         {513, 321, 512, 320},
    };
    // Width is held to 512..1920 and height to 320..1440, and odd sizes go down to even ones: 1919
    // x 1439 becomes 1918 x 1438. 511 rises to 512 because of the lower bound, not by rounding up.
    for (const auto& c : cases) {
        EXPECT_EQ(G::virtualDisplayLogicalSize(c.w, c.h), std::make_pair(c.ew, c.eh))
            << c.w << "x" << c.h;
    }
}

// One axis touches the main display and the other is centred on it. Below a 1440 x 900 display, a
// 1280 x 800 one gets x = (1440 - 1280) / 2 = 80 and y = 900.
TEST(DisplayGeometryArrangedOrigin, PlacesBesideTheMainDisplay) {
    struct Case {
        G::Rect main;
        G::Size size;
        DisplayArrangement arrangement;
        G::Point expected;
    } cases[] = {
        {{0, 0, 1440, 900}, {1280, 800}, DisplayArrangement::bottom, {80, 900}},
        {{0, 0, 1440, 900}, {1280, 800}, DisplayArrangement::right, {1440, 50}},
        {{0, 0, 1440, 900}, {1280, 800}, DisplayArrangement::left, {-1280, 50}},
        {{0, 0, 1440, 900}, {1280, 800}, DisplayArrangement::top, {80, -800}},
        // Halves round away from zero, above and below zero.
        {{0, 0, 1441, 901}, {1280, 800}, DisplayArrangement::bottom, {81, 901}},
        {{0, 0, 1441, 901}, {1280, 800}, DisplayArrangement::right, {1441, 51}},
        {{0, 0, 1281, 900}, {1920, 1081}, DisplayArrangement::top, {-320, -1081}},
        {{0, 0, 1281, 900}, {1920, 1081}, DisplayArrangement::left, {-1920, -91}},
        // A main display away from the origin; edges stay unrounded.
        {{-100.25, 50.5, 1000, 600}, {800, 400}, DisplayArrangement::bottom, {0, 650.5}},
        {{-100.25, 50.5, 1000, 600}, {800, 400}, DisplayArrangement::left, {-900.25, 151}},
        // Negative extents count as their absolute size from the lower edge.
        {{1440, 900, -1440, -900}, {1280, 800}, DisplayArrangement::right, {1440, 50}},
        {{1440, 900, -1440, -900}, {1280, 800}, DisplayArrangement::top, {80, -800}},
    };
    // Only the centred coordinate is rounded, after the origin is added. With main at -100.25, x
    // is -100.25 + (1000 - 800) / 2 = -0.25, which gives 0, while the touching edge keeps its
    // fraction in 650.5. A half goes away from zero: (1281 - 1920) / 2 = -319.5 becomes -320.
    for (const auto& c : cases) {
        EXPECT_EQ(G::arrangedOrigin(c.main, c.size, c.arrangement), c.expected)
            << G::rawValue(c.arrangement) << " main " << c.main.x << "," << c.main.y << ","
            << c.main.width << "," << c.main.height;
    }
}

TEST(DisplayGeometryLcm, AlignmentsAndExtremes) {
    struct Case {
        int64_t a, b, expected;
    } cases[] = {
        {16, 2, 16},  {16, 3, 48},    {4, 3, 12},         {16, 64, 64},     {4, 64, 64},
        {2, 63, 126}, {16, 63, 1008}, {16, -6, 48},       {4, 4, 4},        {0, 0, 0},
        {1, 7, 7},    {2, 0, 0},      {kMax, kMax, kMax}, {16, kMin, kMax}, {kMax, 2, kMax},
    };
    // The sign is dropped, so 16 and -6 give 48, and a zero operand gives 0. A result too large
    // for int64_t stops at the maximum: kMax is odd, so with 2 the true value would be twice kMax.
    for (const auto& c : cases) {
        EXPECT_EQ(G::lcm(c.a, c.b), c.expected) << c.a << "," << c.b;
    }
}

struct NegotiateCase {
    PhoneDisplaySpec spec;
    DisplayScalePreset preset;
    NegotiatedGeometry expected;
};

// Results are landscape whichever way the phone is held, so 1080 x 2400 and 2400 x 1080 share
// their rows. The logical size is half the pixel size, and 59 frames or 0 become 30.
TEST(DisplayGeometryNegotiate, ListedScreens) {
    const auto lt = DisplayScalePreset::largerText;
    const auto st = DisplayScalePreset::standard;
    const auto ms = DisplayScalePreset::moreSpace;
    const NegotiateCase cases[] = {
        {phone(1080, 2400), lt, {1792, 804, 896, 402, 60}},
        {phone(1080, 2400), st, {2240, 1008, 1120, 504, 60}},
        {phone(1080, 2400), ms, {2400, 1080, 1200, 540, 60}},
        {phone(2400, 1080), lt, {1792, 804, 896, 402, 60}},
        {phone(2400, 1080), st, {2240, 1008, 1120, 504, 60}},
        {phone(2400, 1080), ms, {2400, 1080, 1200, 540, 60}},
        {phone(1170, 2532), lt, {1792, 828, 896, 414, 60}},
        {phone(1170, 2532), st, {2240, 1032, 1120, 516, 60}},
        {phone(1170, 2532), ms, {2400, 1108, 1200, 554, 60}},
        {PhoneDisplaySpec{0, 0, 0, 0, 0, 0, 0, 0, 0}, lt, {416, 240, 208, 120, 30}},
        {PhoneDisplaySpec{0, 0, 0, 0, 0, 0, 0, 0, 0}, st, {416, 240, 208, 120, 30}},
        {PhoneDisplaySpec{0, 0, 0, 0, 0, 0, 0, 0, 0}, ms, {416, 240, 208, 120, 30}},
        {phone(720, 1280, 1920, 1080, 64, 64, 30), lt, {1024, 576, 512, 288, 30}},
        {phone(720, 1280, 1920, 1080, 64, 64, 30), st, {1280, 704, 640, 352, 30}},
        {phone(720, 1280, 1920, 1080, 64, 64, 30), ms, {1536, 832, 768, 416, 30}},
        {phone(2048, 2732, 4096, 2304, 3, 3, 59), lt, {1680, 1272, 840, 636, 30}},
        {phone(2048, 2732, 4096, 2304, 3, 3, 59), st, {2112, 1596, 1056, 798, 30}},
        {phone(2048, 2732, 4096, 2304, 3, 3, 59), ms, {2400, 1788, 1200, 894, 30}},
    };
    // Sides are aligned downward. For 1080 x 2400 with largerText, 1792 x 1080 / 2400 = 806.4
    // becomes 804, a multiple of 4. An alignment of 3 combines with 16 and 4 to 48 and 12: 1680 is
    // 35 x 48 and 1272 is 106 x 12.
    for (const auto& c : cases) {
        EXPECT_EQ(G::negotiate(c.spec, c.preset), c.expected)
            << c.spec.screenWidthPx << "x" << c.spec.screenHeightPx << " " << G::rawValue(c.preset);
    }
}

TEST(DisplayGeometryNegotiate, ExtremeInputsStayBounded) {
    const PhoneDisplaySpec specs[] = {
        phone(kMax, kMax, kMax, kMax, kMax, kMax, kMax),
        phone(kMin, kMax, kMin, kMin, kMin, kMin, kMin),
        phone(1, kMax),
        phone(kMax, 1, 1, kMax),
        phone(-5, 2400),
    };
    for (const auto& spec : specs) {
        for (auto preset : G::allScalePresets) {
            // Only bounds are checked here, not exact sizes: at least 320 x 240, and no more than
            // a signed 32-bit integer holds.
            NegotiatedGeometry g = G::negotiate(spec, preset);
            EXPECT_GE(g.pixelWidth, 320);
            EXPECT_GE(g.pixelHeight, 240);
            EXPECT_LE(g.pixelWidth, 2147483647);
            EXPECT_LE(g.pixelHeight, 2147483647);
            EXPECT_EQ(g.logicalWidth, g.pixelWidth / 2);
        }
    }
    // A negative short edge falls back to 1280 x 720.
    EXPECT_EQ(G::negotiate(phone(-5, 2400), DisplayScalePreset::standard),
              G::negotiate(phone(1280, 720), DisplayScalePreset::standard));
}

TEST(DisplayGeometryExtendedDesktop, FitsTheVirtualDisplayLimits) {
    struct Case {
        // Many cases leave the logical size at 0; the expected one follows from the pixel size
        // alone.
        NegotiatedGeometry in;
        std::optional<NegotiatedGeometry> expected;
    } cases[] = {
        {{2400, 1080, 1200, 540, 60}, NegotiatedGeometry{2400, 1080, 1200, 540, 60}},
        {{1280, 720, 640, 360, 30}, NegotiatedGeometry{1920, 1080, 960, 540, 30}},
        {{416, 240, 208, 120, 30}, NegotiatedGeometry{1872, 1080, 936, 540, 30}},
        {{2560, 1600, 1280, 800, 60}, NegotiatedGeometry{2560, 1600, 1280, 800, 60}},
        {{3840, 1000, 0, 0, 60}, std::nullopt},  // logical width 2074
        {{1000, 2000, 0, 0, 60}, std::nullopt},  // logical width 500
        // Range checks on the input.
        {{0, 1080, 0, 0, 60}, std::nullopt},
        {{3841, 1080, 0, 0, 60}, std::nullopt},
        {{1920, 0, 0, 0, 60}, std::nullopt},
        {{1920, 2881, 0, 0, 60}, std::nullopt},
        {{-1920, -1080, 0, 0, 60}, std::nullopt},
        {{kMax, kMax, 0, 0, 60}, std::nullopt},
        {{3840, 2880, 0, 0, 60}, NegotiatedGeometry{3840, 2880, 1920, 1440, 60}},
        // Odd pixel heights: the logical height is halved downward.
        {{1921, 1081, 0, 0, 60}, NegotiatedGeometry{1920, 1080, 960, 540, 60}},
    };
    // Heights under 1080 are scaled up with the width: 416 x 240 grows by 4.5 to 1872 x 1080. The
    // logical width must then lie in 512..1920, so 3840 x 1000 fails, as 3840 x 1.08 / 2 is about
    // 2074. Input above 3840 x 2880, twice the largest logical size, is refused before any
    // scaling.
    for (const auto& c : cases) {
        EXPECT_EQ(G::extendedDesktop(c.in), c.expected)
            << c.in.pixelWidth << "x" << c.in.pixelHeight;
    }
}

TEST(DisplayGeometrySourceRect, ListedSources) {
    struct Case {
        int64_t sw, sh;
        PhoneDisplaySpec spec;
        // These caps work together with those in the spec, and the tighter one counts: a phone
        // with a short edge of 1080 holds the stream to 1080 although maxShort is 1280.
        int64_t maxLong, maxShort;
        NegotiatedGeometry expected;
    } cases[] = {
        {1280, 800, phone(1080, 2400), 1920, 1280, {1728, 1080, 1280, 800, 60}},
        {100,
         100,
         PhoneDisplaySpec{0, 0, 0, 0, 0, 0, 0, 0, 0},
         1920,
         1280,
         {320, 240, 160, 120, 30}},
        // No scaling needed: the source pixels pass through, aligned down.
        {800, 500, phone(1080, 2400), 1920, 1280, {1600, 1000, 800, 500, 60}},
        // Portrait source keeps its orientation: height meets the short-edge cap.
        {800, 1280, phone(1080, 2400), 1920, 1280, {672, 1080, 800, 1280, 60}},
        // A small screen never limits below 1280 x 720.
        {1280, 720, phone(320, 240), 1920, 1280, {1280, 720, 1280, 720, 60}},
        // Alignment 3 gives AW 48, AH 6.
        {1000, 700, phone(1080, 2400, 3840, 2160, 3, 3), 1920, 1280, {1536, 1080, 1000, 700, 60}},
        // Negative sizes take the minimum logical size.
        {-5, kMin, phone(1080, 2400), 1920, 1280, {320, 240, 160, 120, 60}},
    };
    // The source is doubled to pixels, scaled to fit the caps and aligned down; the logical size
    // stays that of the source. 1280 x 800 doubles to 2560 x 1600, and the cap of 1080 gives 1728
    // x 1080. Portrait 800 x 1280 doubles to 1600 x 2560, shrinks to 675 x 1080 and is aligned to
    // 672.
    for (const auto& c : cases) {
        EXPECT_EQ(G::negotiateSourceRect(c.sw, c.sh, c.spec, c.maxLong, c.maxShort), c.expected)
            << c.sw << "x" << c.sh;
    }
    // Without the last two arguments the result must equal the first case, which passes 1920 and
    // 1280.
    EXPECT_EQ(G::negotiateSourceRect(1280, 800, phone(1080, 2400)),
              (NegotiatedGeometry{1728, 1080, 1280, 800, 60}));
}

TEST(DisplayGeometrySourceRect, HugeSourcesAreClampedTo2Pow52Points) {
    // Twice this is 2^53, which fits in int64_t and up to which a double holds each integer
    // exactly, so doubling to pixels loses nothing.
    constexpr int64_t kBound = int64_t{1} << 52;
    // Screen and spec limits are all at the maximum, so together with kMax caps nothing shrinks
    // the source and the doubled size itself can be seen.
    const PhoneDisplaySpec wideOpen = phone(kMax, kMax, kMax, kMax);
    struct Case {
        int64_t sw, sh;
        PhoneDisplaySpec spec;
        int64_t maxLong, maxShort;
        NegotiatedGeometry expected;
    } cases[] = {
        // Scaled down to the caps: only the reported logical size shows the bound.
        {int64_t{1} << 62,
         int64_t{1} << 62,
         phone(1080, 2400),
         1920,
         1280,
         {1072, 1080, kBound, kBound, 60}},
        {kMax, kMax, phone(1080, 2400), 1920, 1280, {1072, 1080, kBound, kBound, 60}},
        // Nothing caps the stream: the pixel size is twice the bound, exactly.
        {kMax, kMax, wideOpen, kMax, kMax, {2 * kBound, 2 * kBound, kBound, kBound, 60}},
        {kBound,
         kBound - 1,
         wideOpen,
         kMax,
         kMax,
         {2 * kBound, 2 * kBound - 2, kBound, kBound - 1, 60}},
        // Nonsensical negative caps fall back to the minimum sizes.
        {kMax, kMax, phone(1080, 2400), kMin, kMin, {320, 240, kBound, kBound, 60}},
        {1280, 800, phone(1080, 2400), -1, -1, {320, 240, 1280, 800, 60}},
    };
    // A huge square source meets the cap of 1080 on both sides, and the width is then aligned to
    // 16, giving 1072. The case with kBound - 1 shows that a difference of one point survives as
    // two pixels.
    for (const auto& c : cases) {
        EXPECT_EQ(G::negotiateSourceRect(c.sw, c.sh, c.spec, c.maxLong, c.maxShort), c.expected)
            << c.sw << "x" << c.sh;
    }
}

TEST(DisplayGeometryMapPoint, MapsFractionsOntoTheRect) {
    struct Case {
        double x, y;
        G::Rect rect;
        std::optional<G::Point> expected;
    } cases[] = {
        {0.5, 0.5, {0, 0, 1920, 1080}, G::Point{959.5, 539.5}},
        {1, 1, {100, 50, 1920, 1080}, G::Point{2019, 1129}},
        {-3, 7, {100, 50, 1920, 1080}, G::Point{100, 1129}},
        {0, 0, {100, 50, 1920, 1080}, G::Point{100, 50}},
        {-0.0, 1e-300, {0, 0, 1920, 1080}, G::Point{0, 1919 * 0 + 1079 * 1e-300}},
        {0.5, 0.5, {0, 0, 1.5, 1.5}, G::Point{0.5, 0.5}},  // at least one pixel of travel
        {0.5, 0.5, {0, 0, 1, 1080}, std::nullopt},
        {0.5, 0.5, {0, 0, 1920, 1}, std::nullopt},
        {0.5, 0.5, {0, 0, 0, 0}, std::nullopt},
        {0.5, 0.5, {0, 0, kNaN, 1080}, std::nullopt},
        {kNaN, 0.5, {0, 0, 1920, 1080}, std::nullopt},
        {0.5, kNaN, {0, 0, 1920, 1080}, std::nullopt},
        {kInf, 0.5, {0, 0, 1920, 1080}, std::nullopt},
        {0.5, -kInf, {0, 0, 1920, 1080}, std::nullopt},
        // Negative extents count by their absolute size.
        {1, 1, {0, 0, -1920, -1080}, G::Point{1919, 1079}},
    };
    // A fraction is clamped to 0..1 and spread over the extent less one, so 1 lands on the last
    // pixel: 100 + 1919 = 2019. An extent of 1 or less gives no point; 1.5 is accepted, with a
    // travel of 1 and not 0.5. NaN and infinity are refused, not clamped. A negative extent is
    // measured from x and y as given, whereas arrangedOrigin starts from the lower edge.
    for (const auto& c : cases) {
        EXPECT_EQ(G::mapNormalizedPoint(c.x, c.y, c.rect), c.expected) << c.x << "," << c.y;
    }
}

}  // namespace
