/*
 * Checks where a virtual display is put beside the main one and which mode it gets. The arithmetic
 * and the mode match are tested as plain functions first, then positionDisplay runs against a
 * simulated system, and last against a scripted service that isolates the choice among modes. The
 * fixture's tests call bringUp() before position(), and both share the backend, the display's id
 * and the error slot. Time is a fake clock that records its waits, so tests can count sleeps
 * exactly.
 */
#include "display/DisplayPlacement.h"

#include <gtest/gtest.h>

#include <cmath>

#include "display/QVDVirtualDisplayHandle.h"
#include "support/SimulatedBackend.h"

using DisplayPlacement::Origin;
using platform::DisplayModeRef;
using platform::DisplayRect;
using platform::SimulatedDisplayFaults;
using testsupport::FakeWaiter;
using testsupport::SimulatedBackend;

namespace {

// A mode with fixed answers. Width and height are in points, pw and ph in pixels, so a HiDPI mode
// has twice as many pixels as points along each side.
struct FakeMode : platform::DisplayMode {
    FakeMode(uint64_t w, uint64_t h, uint64_t pw, uint64_t ph, double rate, bool usable = true)
        : w_(w), h_(h), pw_(pw), ph_(ph), rate_(rate), usable_(usable) {}
    uint64_t width() const override { return w_; }
    uint64_t height() const override { return h_; }
    uint64_t pixelWidth() const override { return pw_; }
    uint64_t pixelHeight() const override { return ph_; }
    double refreshRate() const override { return rate_; }
    bool isUsableForDesktopGUI() const override { return usable_; }
    uint64_t w_, h_, pw_, ph_;
    double rate_;
    bool usable_;
};

// The display touches the chosen edge of the main one and is centred along it. For "right" on 1440
// x 900, x is 0 + 1440 and y is (900 - 800) / 2 = 50. The two coordinates round differently: with
// the main display at (0.5, 0.5), the edge 1440.5 becomes 1440 while the centred 50.5 becomes 51.
TEST(DisplayPlacementTest, TargetOrigin) {
    struct Case {
        DisplayRect main;
        int64_t w, h;
        const char* arrangement;
        Origin expected;
    } cases[] = {
        {{0, 0, 1440, 900}, 1280, 800, "right", {1440, 50}},
        {{0, 0, 1440, 900}, 1280, 800, "bottom", {80, 900}},
        {{0, 0, 1440, 900}, 1280, 800, "left", {-1280, 50}},
        {{0, 0, 1440, 900}, 1280, 800, "top", {80, -800}},
        // Halves round away from zero.
        {{0, 0, 1441, 901}, 1280, 800, "bottom", {81, 901}},
        {{0, 0, 1441, 901}, 1280, 800, "right", {1441, 51}},
        {{0, 0, 1281, 801}, 1920, 1440, "top", {-320, -1440}},
        {{0, 0, 1281, 801}, 1920, 1440, "left", {-1920, -320}},
        // Anything but the three other raw strings means right.
        {{0, 0, 1440, 900}, 1280, 800, "Right", {1440, 50}},
        {{0, 0, 1440, 900}, 1280, 800, "", {1440, 50}},
        {{0, 0, 1440, 900}, 1280, 800, "BOTTOM", {1440, 50}},
        // Offset main display; edge coordinates truncate toward zero.
        {{-100, 200, 1440, 900}, 1280, 800, "bottom", {-20, 1100}},
        {{0.5, 0.5, 1440, 900}, 1280, 800, "right", {1440, 51}},
        {{0.5, 0.5, 1440, 900}, 1280, 800, "left", {-1279, 51}},
        {{0.5, 0.5, 1440, 900}, 1280, 800, "top", {81, -799}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.arrangement) + " " + std::to_string(c.main.width));
        EXPECT_EQ(DisplayPlacement::targetOrigin(c.main, c.w, c.h, c.arrangement), c.expected);
    }
}

// The points must equal the request exactly, and the pixels must be exactly double for HiDPI or
// equal without it. The rate may differ by less than 1.5 Hz: 58.6 serves 60, but 58.5 does not.
// The allowance of a 60 Hz mode for a 30 Hz request does not stretch to a request for 29.9.
TEST(DisplayPlacementTest, MatchesMode) {
    struct Case {
        FakeMode mode;
        bool hiDPI;
        double wanted;
        bool matches;
    } cases[] = {
        {{1280, 800, 2560, 1600, 60}, true, 60, true},
        {{1280, 800, 1280, 800, 60}, true, 60, false},
        {{1280, 800, 1280, 800, 60}, false, 60, true},
        {{1280, 800, 2560, 1600, 60}, false, 60, false},
        {{1280, 801, 2560, 1602, 60}, true, 60, false},
        {{1281, 800, 2562, 1600, 60}, true, 60, false},
        {{1280, 800, 2560, 1601, 60}, true, 60, false},
        // Unknown rate matches anything.
        {{1280, 800, 1280, 800, 0}, false, 60, true},
        {{1280, 800, 1280, 800, -1}, false, 30, true},
        {{1280, 800, 1280, 800, 58.6}, false, 60, true},
        {{1280, 800, 1280, 800, 58.5}, false, 60, false},
        {{1280, 800, 1280, 800, 61.4}, false, 60, true},
        {{1280, 800, 1280, 800, 61.5}, false, 60, false},
        // A 60 Hz mode serves a 30 Hz request, not the other way round.
        {{1280, 800, 1280, 800, 60}, false, 30, true},
        {{1280, 800, 1280, 800, 59.94}, false, 30, true},
        {{1280, 800, 1280, 800, 30}, false, 60, false},
        {{1280, 800, 1280, 800, 30}, false, 30, true},
        {{1280, 800, 1280, 800, 60}, false, 29.9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode.rate_) + " for " + std::to_string(c.wanted));
        EXPECT_EQ(DisplayPlacement::matchesMode(&c.mode, 1280, 800, c.hiDPI, c.wanted), c.matches);
    }
    // No current mode counts as no match, so callers may pass a null mode.
    EXPECT_FALSE(DisplayPlacement::matchesMode(nullptr, 1280, 800, false, 60));
    FakeMode mode(1280, 800, 1280, 800, 60);
    // The requested size is signed while a mode's is unsigned; a negative width must not match by
    // way of a conversion.
    EXPECT_FALSE(DisplayPlacement::matchesMode(&mode, -1280, 800, false, 60));
}

// A HiDPI 1280 x 800 display, online where and how the simulated system likes.
class PositionDisplayTest : public ::testing::Test {
  protected:
    // Makes the display and lets it come online under the given faults. The faults are set first
    // because some act while the display is being made. A failed ASSERT here returns from this
    // helper alone, so the calling test would still go on.
    void bringUp(SimulatedDisplayFaults faults = {}) {
        s.sim->setFaults(faults);
        platform::VirtualDisplayDescriptor descriptor;
        descriptor.maxPixelsWide = 3840;
        descriptor.maxPixelsHigh = 2880;
        display = s.sim->makeDisplay(descriptor);
        // The leading 1 asks for HiDPI. The list holds the size in points and the same size in
        // pixels, both at 60 Hz.
        ASSERT_TRUE(display->applySettings({1, {{1280, 800, 60}, {2560, 1600, 60}}}));
        // Moves the fake clock past the delay before a new display is online. This is not recorded
        // as a wait, so tests can compare waits() with what positionDisplay itself spent.
        s.waiter->advance(1);
        id = display->displayID();
        ASSERT_TRUE(s.sim->isOnline(id));
    }
    bool position(const std::string& arrangement = "right", bool hiDPI = true, int64_t w = 1280,
                  int64_t h = 800) {
        // The old text shows whether the call clears the error: std::nullopt afterwards means that
        // it was written, not merely left alone.
        error = "stale";
        return QVDVirtualDisplayHandle::positionDisplay(s.backend, id, w, h, hiDPI, 60, arrangement,
                                                        &error);
    }
    DisplayModeRef current() { return s.sim->copyDisplayMode(id); }

    SimulatedBackend s;
    std::shared_ptr<platform::QVDDisplayAPI> display;
    uint32_t id = 0;
    DisplayError error;
};

TEST_F(PositionDisplayTest, SwitchesModeAndMovesIntoPlace) {
    bringUp();
    // The system's own placement is right of the main display but aligned with its top, so y has
    // to change from 0 to 50.
    EXPECT_EQ(s.sim->displayBounds(id), (DisplayRect{1440, 0, 1280, 800}));
    EXPECT_TRUE(position());
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(s.sim->displayBounds(id), (DisplayRect{1440, 50, 1280, 800}));
    // The usable duplicate, although an unusable one comes first in the list.
    EXPECT_EQ(current()->pixelWidth(), 2560u);
    EXPECT_TRUE(current()->isUsableForDesktopGUI());
    EXPECT_EQ(s.sim->counters().lastCompleteOption, platform::ConfigureOption::forSession);
    // The references from current() were temporaries and are gone by now, so any mode still
    // counted would be one that positionDisplay kept.
    EXPECT_EQ(s.sim->liveModeCount(), 0);
}

// The state is checked before anything is configured: a second call begins no transaction. The
// first call needed no sleep either, since its result was visible at the first check.
TEST_F(PositionDisplayTest, AlreadyPlacedChangesNothing) {
    bringUp();
    ASSERT_TRUE(position());
    const int begun = s.sim->counters().transactionsBegun;
    EXPECT_TRUE(position());
    EXPECT_EQ(s.sim->counters().transactionsBegun, begun);
    EXPECT_TRUE(s.waiter->waits().empty());
}

// Up to one point off on each axis counts as in place. From the target (1440, 50), the position
// (1441, 51) is left alone, while (1442, 50) is two points off in x and is moved back.
TEST_F(PositionDisplayTest, OnePointOfTolerance) {
    bringUp();
    ASSERT_TRUE(position());
    struct Case {
        int32_t x, y;
        bool moved;
    } cases[] = {{1441, 51, false}, {1439, 49, false}, {1442, 50, true}, {1440, 48, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        ASSERT_TRUE(s.sim->userMove(id, c.x, c.y));
        // Read after the user's move, so the difference comes from position() alone.
        const int begun = s.sim->counters().transactionsBegun;
        EXPECT_TRUE(position());
        EXPECT_EQ(s.sim->counters().transactionsBegun > begun, c.moved);
        if (c.moved) {
            EXPECT_EQ(s.sim->displayBounds(id), (DisplayRect{1440, 50, 1280, 800}));
        }
    }
}

// Leaving the mirror set takes a transaction of its own, and mode and origin follow in a second
// one, hence the count of two. The mirrored start must be set before bringUp() makes the display.
TEST_F(PositionDisplayTest, UnmirrorsFirst) {
    s.sim->setStartMirrored(true);
    bringUp();
    ASSERT_TRUE(s.sim->isInMirrorSet(id));
    EXPECT_TRUE(position("bottom"));
    EXPECT_FALSE(s.sim->isInMirrorSet(id));
    EXPECT_EQ(s.sim->mirrorsDisplay(id), 0u);
    EXPECT_EQ(s.sim->displayBounds(id), (DisplayRect{80, 900, 1280, 800}));
    EXPECT_EQ(s.sim->counters().transactionsCompleted, 2);
}

// One display is moved through all the cases, and each target is more than a point from the one
// before, so the tolerance cannot hide a missing move. With a main display of 1279 x 799 the
// centred offset is (1279 - 1280) / 2 = -0.5, which rounds to -1.
TEST_F(PositionDisplayTest, FourArrangementsOnOddAndEvenMainDisplays) {
    struct Case {
        DisplayRect main;
        const char* arrangement;
        double x, y;
    } cases[] = {
        {{0, 0, 1440, 900}, "right", 1440, 50}, {{0, 0, 1440, 900}, "bottom", 80, 900},
        {{0, 0, 1440, 900}, "left", -1280, 50}, {{0, 0, 1440, 900}, "top", 80, -800},
        {{0, 0, 1441, 901}, "right", 1441, 51}, {{0, 0, 1441, 901}, "bottom", 81, 901},
        {{0, 0, 1441, 901}, "left", -1280, 51}, {{0, 0, 1441, 901}, "top", 81, -800},
        {{0, 0, 1279, 799}, "right", 1279, -1}, {{0, 0, 1279, 799}, "bottom", -1, 799},
        {{0, 0, 1279, 799}, "left", -1280, -1}, {{0, 0, 1279, 799}, "top", -1, -800},
    };
    bringUp();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.arrangement) + " on " + std::to_string(c.main.width));
        ASSERT_TRUE(s.sim->setMainBounds(c.main));
        EXPECT_TRUE(position(c.arrangement));
        EXPECT_EQ(s.sim->displayBounds(id), (DisplayRect{c.x, c.y, 1280, 800}));
    }
}

// The identifier 0, the main display itself and a system without a main display are all refused
// with no error code. A code is kept for modes that cannot be had.
TEST_F(PositionDisplayTest, RefusesWithoutACandidateDisplay) {
    bringUp();
    error = "stale";
    EXPECT_FALSE(QVDVirtualDisplayHandle::positionDisplay(s.backend, 0, 1280, 800, true, 60,
                                                          "right", &error));
    EXPECT_EQ(error, std::nullopt);
    error = "stale";
    // Asks for the main display's own size without HiDPI, so the refusal is due to its identifier
    // and not to a mode that does not fit.
    EXPECT_FALSE(QVDVirtualDisplayHandle::positionDisplay(s.backend, 1, 1440, 900, false, 60,
                                                          "right", &error));
    EXPECT_EQ(error, std::nullopt);

    // With no main display there is nothing to place the new one beside, although it is online and
    // has the right mode.
    platform::SimulatedDisplayConfig noMain;
    noMain.hasMainDisplay = false;
    SimulatedBackend headless(noMain);
    auto d = headless.sim->makeDisplay({});
    ASSERT_TRUE(d->applySettings({0, {{1280, 800, 60}}}));
    headless.waiter->advance(1);
    EXPECT_FALSE(QVDVirtualDisplayHandle::positionDisplay(headless.backend, d->displayID(), 1280,
                                                          800, false, 60, "right", &error));
    EXPECT_EQ(error, std::nullopt);
}

// What each fault makes of one positionDisplay call.
TEST_F(PositionDisplayTest, Failures) {
    // Trouble in unmirroring gives no code, nor does a wrong origin with the right mode; a mode
    // that is still wrong gives the HiDPI code. Sleeps tell refusals from changes that did not
    // take: a refused step returns at once, while a completed one is checked over 20 sleeps of
    // 0.02 s, or 0.4 s.
    struct Case {
        const char* name;
        void (*fault)(SimulatedDisplayFaults&);
        bool mirrored;
        DisplayError expected;
        size_t settleSleeps;
    } cases[] = {
        {"mirror transaction refused", [](SimulatedDisplayFaults& f) { f.failBegin = true; }, true,
         std::nullopt, 0},
        {"no transaction object", [](SimulatedDisplayFaults& f) { f.nullConfiguration = true; },
         true, std::nullopt, 0},
        {"mirror step fails", [](SimulatedDisplayFaults& f) { f.failMirror = true; }, true,
         std::nullopt, 0},
        {"mirror complete fails", [](SimulatedDisplayFaults& f) { f.failComplete = true; }, true,
         std::nullopt, 0},
        {"stays mirrored", [](SimulatedDisplayFaults& f) { f.stayMirrored = true; }, true,
         std::nullopt, 20},
        {"no mode list", [](SimulatedDisplayFaults& f) { f.modeListUnavailable = true; }, false,
         "retina_mode_unavailable", 0},
        {"no HiDPI modes", [](SimulatedDisplayFaults& f) { f.noHiDPIModes = true; }, false,
         "retina_mode_unavailable", 0},
        {"mode change does not take", [](SimulatedDisplayFaults& f) { f.modeChangeIgnored = true; },
         false, "retina_mode_unavailable", 20},
        {"placement transaction fails", [](SimulatedDisplayFaults& f) { f.failOrigin = true; },
         false, "retina_mode_unavailable", 0},
        {"origin drifts", [](SimulatedDisplayFaults& f) { f.originDriftX = 2; }, false,
         std::nullopt, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new system and clock, so counters start at zero and no fault or display
        // carries over. The fixture's s is redirected to it because bringUp() and position() work
        // through s.
        SimulatedBackend fresh;
        s.waiter = fresh.waiter;
        s.sim = fresh.sim;
        s.backend = fresh.backend;
        s.sim->setStartMirrored(c.mirrored);
        SimulatedDisplayFaults f;
        c.fault(f);
        bringUp(f);
        EXPECT_FALSE(position());
        EXPECT_EQ(error, c.expected);
        // Both counts are read before the second call below, which can sleep again. Their being
        // equal rules out waits of another kind or length.
        EXPECT_EQ(s.waiter->count(FakeWaiter::Kind::sleep, 0.02), c.settleSleeps);
        EXPECT_EQ(s.waiter->waits().size(), c.settleSleeps);
        EXPECT_EQ(s.sim->liveModeCount(), 0);
        // Without an out-parameter nothing is written anywhere.
        EXPECT_FALSE(QVDVirtualDisplayHandle::positionDisplay(s.backend, id, 1280, 800, true, 60,
                                                              "right", nullptr));
        // Gives up this case's display before the next round replaces the system it belongs to.
        display.reset();
    }
}

// The right HiDPI mode is already set, so the failed transaction leaves just the origin wrong and
// no code is given. In the table above the same fault gives the HiDPI code, because there the
// display is still in its 1x start mode.
TEST_F(PositionDisplayTest, OnlyTheOriginWrongLeavesNoCode) {
    SimulatedDisplayFaults f;
    f.failOrigin = true;
    bringUp(f);
    ASSERT_TRUE(s.sim->userSetMode(id, 1280, 800, true));
    EXPECT_FALSE(position());
    EXPECT_EQ(error, std::nullopt);
}

TEST_F(PositionDisplayTest, NonHiDPIModeMissing) {
    SimulatedDisplayFaults f;
    f.modeListUnavailable = true;
    bringUp(f);
    // This mode has 2560 x 1600 pixels for 1280 x 800 points, so it cannot serve a request without
    // HiDPI, and with no mode list there is nothing to switch to. The code differs from the HiDPI
    // one.
    ASSERT_TRUE(s.sim->userSetMode(id, 1280, 800, true));
    EXPECT_FALSE(position("right", false));
    EXPECT_EQ(error, "display_mode_unavailable");
    EXPECT_FALSE(position("right", false, 1000, 700));
    EXPECT_EQ(error, "display_mode_unavailable");
}

// A display-configuration service with a scripted mode list, for the mode preference.
class ScriptedServices : public platform::DisplayServices {
  public:
    std::vector<DisplayModeRef> modes;
    DisplayModeRef current;
    // Starts far from the target (1440, 50), so a call has to configure the display and cannot
    // stop at its first check.
    DisplayRect bounds{0, -1000, 1280, 800};
    // The mode most recently committed by a completed transaction; null until then. The test reads
    // it to see which one was chosen.
    DisplayModeRef configured;

    uint32_t mainDisplayID() override { return 1; }
    DisplayRect displayBounds(uint32_t d) override {
        return d == 1 ? DisplayRect{0, 0, 1440, 900} : bounds;
    }
    bool isOnline(uint32_t) override { return true; }
    bool isActive(uint32_t) override { return true; }
    bool isInMirrorSet(uint32_t) override { return false; }
    uint32_t mirrorsDisplay(uint32_t) override { return 0; }
    DisplayModeRef copyDisplayMode(uint32_t) override { return current; }
    // Gives an empty list unless duplicates are asked for, so a caller that leaves the flag off
    // finds no mode and the test fails.
    std::optional<std::vector<DisplayModeRef>> copyAllDisplayModes(uint32_t, bool dup) override {
        if (!dup)
            return std::vector<DisplayModeRef>{};
        return modes;
    }
    platform::DisplayStatus beginConfiguration(
        std::unique_ptr<platform::DisplayConfiguration>* config) override {
        *config = std::make_unique<Config>(*this);
        return platform::DisplayStatus::success;
    }
    platform::DisplayStatus getOnlineDisplayList(uint32_t, std::vector<uint32_t>* out) override {
        *out = {1, 2};
        return platform::DisplayStatus::success;
    }

  private:
    // Collects the changes of one transaction and writes them to the service in complete();
    // cancel() drops them. It refers to the service, which must outlive it.
    struct Config : platform::DisplayConfiguration {
        explicit Config(ScriptedServices& services) : s(services) {}
        platform::DisplayStatus configureMirrorOfDisplay(uint32_t, uint32_t) override {
            return platform::DisplayStatus::success;
        }
        platform::DisplayStatus configureWithDisplayMode(uint32_t,
                                                         const DisplayModeRef& m) override {
            mode = m;
            return platform::DisplayStatus::success;
        }
        platform::DisplayStatus configureOrigin(uint32_t, int32_t px, int32_t py) override {
            x = px;
            y = py;
            return platform::DisplayStatus::success;
        }
        platform::DisplayStatus complete(platform::ConfigureOption) override {
            // Without a configured mode the current one stays. The origin is copied in either
            // case, and is (0, 0) if none was configured.
            if (mode)
                s.current = s.configured = mode;
            s.bounds.x = x;
            s.bounds.y = y;
            return platform::DisplayStatus::success;
        }
        platform::DisplayStatus cancel() override { return platform::DisplayStatus::success; }
        ScriptedServices& s;
        DisplayModeRef mode;
        int32_t x = 0, y = 0;
    };
};

TEST(DisplayModePreferenceTest, FirstDesktopUsableMatchElseFirstMatch) {
    // All modes measure 1280 x 800 points. The pixel height follows from the width: 2560 * 800 /
    // 1280 = 1600 for HiDPI, and 1280 gives 800.
    auto make = [](uint64_t pw, double rate, bool usable) -> DisplayModeRef {
        return std::make_shared<FakeMode>(1280, 800, pw, pw * 800 / 1280, rate, usable);
    };
    // Has as many pixels as points, so it does not match the HiDPI request. It is also the
    // starting mode, which forces a choice.
    const DisplayModeRef wrong = make(1280, 60, true);
    const DisplayModeRef unusable = make(2560, 60, false);
    const DisplayModeRef unusable2 = make(2560, 0, false);
    const DisplayModeRef usable = make(2560, 59.5, true);
    const DisplayModeRef usable2 = make(2560, 60, true);
    // List order decides within each group, not the closeness of the rate: 59.5 Hz is taken before
    // an exact 60 Hz further on, and the unknown rate 0 before a known 60 when no match is usable.
    struct Case {
        const char* name;
        std::vector<DisplayModeRef> modes;
        DisplayModeRef chosen;
    } cases[] = {
        {"usable later in the list", {wrong, unusable, usable, usable2}, usable},
        {"no usable match", {wrong, unusable2, unusable}, unusable2},
        {"first usable", {usable2, usable}, usable2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto services = std::make_shared<ScriptedServices>();
        services->modes = c.modes;
        services->current = wrong;
        // The second member stays null: placing an existing display uses the services and the
        // waiter.
        DisplayBackend backend{services, nullptr, std::make_shared<FakeWaiter>()};
        DisplayError error;
        EXPECT_TRUE(QVDVirtualDisplayHandle::positionDisplay(backend, 2, 1280, 800, true, 60,
                                                             "right", &error));
        // Compares references, not contents, so an equal mode at another place in the list would
        // not pass.
        EXPECT_EQ(services->configured, c.chosen);
        EXPECT_EQ(services->bounds.x, 1440);
        EXPECT_EQ(services->bounds.y, 50);
    }
}

}  // namespace
