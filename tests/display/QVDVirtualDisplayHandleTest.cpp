/*
 * Follows a virtual display through its whole life against a simulated system: creation, placement
 * beside the main display, resizing, and removal by invalidate() or by dropping the handle. Faults
 * set on the system make single steps fail, and the tests then check the error code and that a
 * failed creation leaves nothing behind or a failed resize keeps the old geometry. Faults must be
 * set before the call they are meant for. The waiter's fake clock records each wait, which lets
 * the retry budgets be checked to the single sleep.
 */
#include "display/QVDVirtualDisplayHandle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/SimulatedBackend.h"

using platform::DisplayRect;
using platform::SimulatedDisplayConfig;
using platform::SimulatedDisplayFaults;
using platform::VirtualDisplayMode;
using platform::VirtualDisplaySettings;
using testsupport::FakeWaiter;
using testsupport::SimulatedBackend;

namespace {

constexpr uint32_t kSerial = 1364525057;

// Builds a fault set from a small function that changes the defaults, so a test can name its one
// fault inside the setFaults() call.
template <class Set>
SimulatedDisplayFaults withFault(Set set) {
    SimulatedDisplayFaults f;
    set(f);
    return f;
}

class HandleTest : public ::testing::Test {
  protected:
    // Creates a handle, by default for 1280 x 800 HiDPI at 60 Hz on the right. The error starts as
    // "stale", so a success must clear it and a failure must replace it.
    std::shared_ptr<QVDVirtualDisplayHandle> create(int64_t w = 1280, int64_t h = 800,
                                                    bool hiDPI = true, double rate = 60,
                                                    const std::string& arrangement = "right",
                                                    std::optional<std::string> name = "Test") {
        error = "stale";
        return QVDVirtualDisplayHandle::createWithName(s.backend, name, w, h, hiDPI, rate, kSerial,
                                                       arrangement, &error);
    }
    // The main display, number 1, must be the sole one known and online, out of any mirror set,
    // with no mode reference still held. Call it once the handle is dropped or invalidated, since
    // a live one owns a display.
    void expectNothingLeft() {
        EXPECT_EQ(s.sim->virtualDisplayCount(), 0u);
        EXPECT_EQ(s.sim->knownDisplays(), (std::vector<uint32_t>{1}));
        std::vector<uint32_t> online;
        s.sim->getOnlineDisplayList(32, &online);
        EXPECT_EQ(online, (std::vector<uint32_t>{1}));
        EXPECT_FALSE(s.sim->isInMirrorSet(1));
        EXPECT_EQ(s.sim->liveModeCount(), 0);
    }
    DisplayRect bounds(const QVDVirtualDisplayHandle& h) {
        return s.sim->displayBounds(h.displayID);
    }

    SimulatedBackend s;
    DisplayError error;
};

TEST_F(HandleTest, HiDPICreateFromWrongModeAndPositionEndsVerified) {
    // Starting mirrored, in a 1x mode and at the system's own origin, the display needs all three
    // repairs before creation can succeed.
    s.sim->setStartMirrored(true);
    auto h = create();
    ASSERT_TRUE(h) << error.value_or("");
    EXPECT_EQ(error, std::nullopt);
    EXPECT_NE(h->displayID, 0u);
    EXPECT_NE(h->displayID, s.sim->mainDisplayID());
    EXPECT_EQ(h->logicalWidth, 1280);
    EXPECT_EQ(h->logicalHeight, 800);
    EXPECT_EQ(h->pixelWidth, 2560);
    EXPECT_EQ(h->pixelHeight, 1600);
    EXPECT_TRUE(h->hiDPI);
    EXPECT_EQ(h->refreshRate, 60);
    EXPECT_EQ(h->arrangement, "right");
    ASSERT_TRUE(h->virtualDisplayObject);

    // Unmirrored, moved from the system's (1440, 0) and switched off its 1x start mode.
    EXPECT_FALSE(s.sim->isInMirrorSet(h->displayID));
    EXPECT_EQ(bounds(*h), (DisplayRect{1440, 50, 1280, 800}));
    auto mode = s.sim->copyDisplayMode(h->displayID);
    EXPECT_EQ(mode->pixelWidth(), 2560u);
    EXPECT_TRUE(mode->isUsableForDesktopGUI());
    // This test's own reference would count as a live mode in the next check.
    mode.reset();
    EXPECT_EQ(s.sim->liveModeCount(), 0);
    EXPECT_EQ(s.sim->counters().lastCompleteOption, platform::ConfigureOption::forSession);

    // The leading 1 asks for HiDPI; the size in points comes first and the doubled pixel size
    // after it.
    EXPECT_EQ(s.sim->appliedSettings(h->displayID),
              (VirtualDisplaySettings{1, {{1280, 800, 60}, {2560, 1600, 60}}}));
    const auto d = s.sim->madeDescriptors().at(0);
    EXPECT_EQ(d.vendorID, 20821u);
    EXPECT_EQ(d.productID, 17740u);
    EXPECT_EQ(d.serialNum, kSerial);
    EXPECT_EQ(d.name, "Test");
    // The limit is twice the largest logical size, 1920 x 1440, and not twice the requested one.
    // That leaves room for later resizes, which keep the same display.
    EXPECT_EQ(d.maxPixelsWide, 3840u);
    EXPECT_EQ(d.maxPixelsHigh, 2880u);
    EXPECT_EQ(d.sizeInMillimeters, (platform::VirtualDisplaySize{299, 187}));
    EXPECT_EQ(d.redPrimary, (platform::VirtualDisplayPoint{0.6797, 0.3203}));
    EXPECT_EQ(d.greenPrimary, (platform::VirtualDisplayPoint{0.2549, 0.6983}));
    EXPECT_EQ(d.bluePrimary, (platform::VirtualDisplayPoint{0.1494, 0.0557}));
    EXPECT_EQ(d.whitePoint, (platform::VirtualDisplayPoint{0.3127, 0.3291}));
    EXPECT_EQ(d.queue, platform::DescriptorQueue::userInteractive);
}

// A missing and an empty name both fall back to the default. The physical size follows the pixels:
// 1280 x 800 measures 299 x 187 mm with HiDPI, and about half of that along each side without it.
TEST_F(HandleTest, DescriptorNameAndPhysicalSize) {
    struct Case {
        std::optional<std::string> name;
        bool hiDPI;
        std::string expectedName;
        platform::VirtualDisplaySize mm;
    } cases[] = {
        {std::nullopt, true, "Quelna Extended", {299, 187}},
        {"", false, "Quelna Extended", {150, 94}},
        {"Desk", true, "Desk", {299, 187}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedName);
        // The handle ends with each round, so a single virtual display exists at a time.
        auto h = create(1280, 800, c.hiDPI, 60, "right", c.name);
        ASSERT_TRUE(h);
        const auto d = s.sim->madeDescriptors().back();
        EXPECT_EQ(d.name, c.expectedName);
        EXPECT_EQ(d.sizeInMillimeters, c.mm);
    }
}

// Creation adjusts values instead of refusing them. Sizes are held between 512 x 320 and 1920 x
// 1440 and odd ones go down to even, so 1281 x 801 becomes 1280 x 800. Rates from 50 up become 60
// and lower ones 30; NaN also ends at 30. A 30 Hz display offers its size at 60 Hz too, as a
// second mode.
TEST_F(HandleTest, CreateBoundsSizeAndNormalisesRate) {
    struct Case {
        int64_t w, h;
        double rate;
        int64_t ew, eh;
        double erate;
        std::vector<VirtualDisplayMode> modes;
    } cases[] = {
        {511, 319, 60, 512, 320, 60, {{512, 320, 60}}},
        {2000, 1500, 60, 1920, 1440, 60, {{1920, 1440, 60}}},
        {1281, 801, 60, 1280, 800, 60, {{1280, 800, 60}}},
        {1280, 800, 49.9, 1280, 800, 30, {{1280, 800, 30}, {1280, 800, 60}}},
        {1280, 800, 50, 1280, 800, 60, {{1280, 800, 60}}},
        {1280, 800, 75, 1280, 800, 60, {{1280, 800, 60}}},
        {1280, 800, 120, 1280, 800, 60, {{1280, 800, 60}}},
        {1280, 800, std::nan(""), 1280, 800, 30, {{1280, 800, 30}, {1280, 800, 60}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" +
                     std::to_string(c.rate));
        auto h = create(c.w, c.h, false, c.rate);
        ASSERT_TRUE(h) << error.value_or("");
        EXPECT_EQ(h->logicalWidth, c.ew);
        EXPECT_EQ(h->logicalHeight, c.eh);
        EXPECT_EQ(h->pixelWidth, c.ew);
        EXPECT_EQ(h->refreshRate, c.erate);
        EXPECT_EQ(s.sim->appliedSettings(h->displayID), (VirtualDisplaySettings{0, c.modes}));
    }
}

// The requested rate comes first with both its sizes, then the same pair at 60 Hz.
TEST_F(HandleTest, ThirtyHertzHiDPISettingsOrder) {
    auto h = create(1280, 800, true, 30);
    ASSERT_TRUE(h);
    EXPECT_EQ(s.sim->appliedSettings(h->displayID),
              (VirtualDisplaySettings{
                  1, {{1280, 800, 30}, {2560, 1600, 30}, {1280, 800, 60}, {2560, 1600, 60}}}));
}

// Each required class is taken away in turn, and lacking any one of them makes the system
// unsupported. No display may have been made by then, so the check has to come before the first
// creation step.
TEST_F(HandleTest, UnsupportedRuntime) {
    for (std::string_view missing : platform::virtualDisplayClassNames) {
        SCOPED_TRACE(missing);
        SimulatedDisplayFaults f;
        f.missingClasses = {std::string(missing)};
        s.sim->setFaults(f);
        EXPECT_FALSE(QVDVirtualDisplayHandle::isSupportedOnCurrentSystem(s.backend));
        EXPECT_EQ(create(), nullptr);
        EXPECT_EQ(error, "unsupported_macos_runtime");
        EXPECT_EQ(s.sim->counters().displaysMade, 0);
    }
    s.sim->setFaults({});
    EXPECT_TRUE(QVDVirtualDisplayHandle::isSupportedOnCurrentSystem(s.backend));
    // A backend without any services is reported as unsupported too.
    EXPECT_FALSE(QVDVirtualDisplayHandle::isSupportedOnCurrentSystem(DisplayBackend{}));
}

// Every create error through the fault that causes it; none leaves anything behind.
TEST_F(HandleTest, CreateFailuresLeaveNothingBehind) {
    // The faults roughly follow the order of creation. A HiDPI display whose placement fails is
    // still in its 1x mode and reports the mode code. The last case asks for no HiDPI: the start
    // mode already fits, so the refused origin is what remains and the placement code comes out.
    struct Case {
        const char* name;
        void (*fault)(SimulatedDisplayFaults&);
        bool hiDPI;
        const char* code;
    } cases[] = {
        {"init refused", [](SimulatedDisplayFaults& f) { f.initRefused = true; }, true,
         "init_virtual_display_failed"},
        {"settings refused", [](SimulatedDisplayFaults& f) { f.applySettingsRefused = true; }, true,
         "apply_settings_failed"},
        {"identifier 0", [](SimulatedDisplayFaults& f) { f.displayIDZero = true; }, true,
         "invalid_display_id"},
        {"never online", [](SimulatedDisplayFaults& f) { f.neverOnline = true; }, true,
         "display_not_online"},
        {"no HiDPI modes", [](SimulatedDisplayFaults& f) { f.noHiDPIModes = true; }, true,
         "retina_mode_unavailable"},
        {"mode change does not take", [](SimulatedDisplayFaults& f) { f.modeChangeIgnored = true; },
         true, "retina_mode_unavailable"},
        {"placement transaction fails", [](SimulatedDisplayFaults& f) { f.failOrigin = true; },
         true, "retina_mode_unavailable"},
        {"unmirroring transaction fails", [](SimulatedDisplayFaults& f) { f.failComplete = true; },
         true, "independent_display_unavailable"},
        {"stays mirrored", [](SimulatedDisplayFaults& f) { f.stayMirrored = true; }, true,
         "independent_display_unavailable"},
        {"origin drifts", [](SimulatedDisplayFaults& f) { f.originDriftY = 5; }, true,
         "independent_display_unavailable"},
        {"origin refused",
         [](SimulatedDisplayFaults& f) {
             // Where a 1280 x 800 display on the right of the 1440 x 900 main one belongs: y is
             // (900 - 800) / 2. Retries aim at the same point and are refused again.
             f.rejectedOrigins = {{1440, 50}};
         },
         false, "independent_display_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s = SimulatedBackend();
        // Mirroring makes the first transaction the unmirroring one, so failComplete hits that
        // step and not the placement.
        s.sim->setStartMirrored(true);
        SimulatedDisplayFaults f;
        c.fault(f);
        s.sim->setFaults(f);
        EXPECT_EQ(create(1280, 800, c.hiDPI), nullptr);
        EXPECT_EQ(error, c.code);
        expectNothingLeft();
    }
}

// With nothing to place it beside, the new display is given up again. expectNothingLeft() does not
// fit here, as it expects display 1 to exist.
TEST_F(HandleTest, NoMainDisplay) {
    SimulatedDisplayConfig c;
    c.hasMainDisplay = false;
    s = SimulatedBackend(c);
    EXPECT_EQ(create(), nullptr);
    EXPECT_EQ(error, "independent_display_unavailable");
    EXPECT_EQ(s.sim->virtualDisplayCount(), 0u);
}

// Calls createWithName directly because create() always passes an error pointer. The failure must
// still come back as null.
TEST_F(HandleTest, ErrorIsOptional) {
    s.sim->setFaults(withFault([](SimulatedDisplayFaults& f) { f.initRefused = true; }));
    EXPECT_EQ(QVDVirtualDisplayHandle::createWithName(s.backend, std::nullopt, 1280, 800, true, 60,
                                                      kSerial, "right", nullptr),
              nullptr);
}

// A display gets 75 waits of 0.02 s, or 1.5 s, to come online. The total is also 75, so creation
// gives up there and does not go on to placement.
TEST_F(HandleTest, OnlineWaitBudget) {
    s.sim->setFaults(withFault([](SimulatedDisplayFaults& f) { f.neverOnline = true; }));
    EXPECT_EQ(create(), nullptr);
    EXPECT_EQ(s.waiter->count(FakeWaiter::Kind::sleep, 0.02), 75u);
    EXPECT_EQ(s.waiter->waits().size(), 75u);

    // On the main thread the waits run the main loop instead.
    s = SimulatedBackend();
    s.waiter->setMainThread(true);
    s.sim->setFaults(withFault([](SimulatedDisplayFaults& f) { f.neverOnline = true; }));
    EXPECT_EQ(create(), nullptr);
    EXPECT_EQ(s.waiter->count(FakeWaiter::Kind::runMainLoop, 0.02), 75u);
    EXPECT_EQ(s.waiter->waits().size(), 75u);
}

// The delay of 0.1 s is used up after five waits of 0.02 s, and the wait then ends early. No
// further sleep of that length follows, so the placement was right at its first check.
TEST_F(HandleTest, OnlineWaitEndsWhenTheDisplayShowsUp) {
    s.sim->setOnlineDelay(0.1);
    ASSERT_TRUE(create());
    EXPECT_EQ(s.waiter->waits().front().kind, FakeWaiter::Kind::sleep);
    EXPECT_EQ(s.waiter->count(FakeWaiter::Kind::sleep, 0.02), 5u);
}

// 1.2 s of retries, 0.04 s apart; each attempt here spends 20 x 0.02 s verifying, so the
// third attempt starts at 0.88 s and runs to its end past the deadline.
TEST_F(HandleTest, PlacementBudget) {
    for (bool mainThread : {false, true}) {
        SCOPED_TRACE(mainThread);
        s = SimulatedBackend();
        // Online at once, so the clock starts with the first placement attempt and the times below
        // need no offset.
        s.sim->setOnlineDelay(0);
        s.waiter->setMainThread(mainThread);
        s.sim->setFaults(withFault([](SimulatedDisplayFaults& f) { f.originDriftX = 7; }));
        EXPECT_EQ(create(), nullptr);
        EXPECT_EQ(error, "independent_display_unavailable");
        // One transaction for each attempt, as the display does not start mirrored.
        EXPECT_EQ(s.sim->counters().transactionsBegun, 3);
        // The thread changes the pause between attempts alone. The short checks within an attempt
        // sleep on either thread, 3 x 20 = 60 times.
        const auto retryKind = mainThread ? FakeWaiter::Kind::runMainLoop : FakeWaiter::Kind::sleep;
        EXPECT_EQ(s.waiter->count(retryKind, 0.04), 3u);
        EXPECT_EQ(s.waiter->count(FakeWaiter::Kind::sleep, 0.02), 60u);
        // Three rounds of 0.4 s checking and 0.04 s pause make 1.32 s. The last pause begins at
        // 1.28 s, already past the 1.2 s deadline, and no fourth attempt follows it.
        EXPECT_NEAR(s.waiter->uptime(), 1.32, 1e-9);
        const auto waits = s.waiter->waits();
        EXPECT_LT(waits.back().startedAt, 1.32);
        EXPECT_GT(waits.back().startedAt, 1.2);
    }
}

TEST_F(HandleTest, PlacementRetriesUntilTheSystemLetsGo) {
    // The display stays mirrored for a while, then the system gives in.
    s.sim->setStartMirrored(true);
    s.sim->setFaults(withFault([](SimulatedDisplayFaults& f) { f.stayMirrored = true; }));
    // Runs during waits with the current fake time. Clearing the fault at 0.9 s falls within the
    // retry budget, so a later attempt can still succeed.
    s.waiter->setOnWait([this](double now) {
        if (now >= 0.9)
            s.sim->setFaults({});
    });
    auto h = create();
    // Taken off before the checks, so that no later wait runs it.
    s.waiter->setOnWait(nullptr);
    ASSERT_TRUE(h) << error.value_or("");
    EXPECT_FALSE(s.sim->isInMirrorSet(h->displayID));
}

// Invalidating removes the display while the handle lives on: the identifier and the object are
// cleared, but the geometry stays readable. A second call changes nothing, and a later reconfigure
// is refused without a code.
TEST_F(HandleTest, InvalidateRemovesTheDisplay) {
    auto h = create();
    ASSERT_TRUE(h);
    // Kept aside because invalidate() sets the handle's identifier to 0.
    const uint32_t id = h->displayID;
    h->invalidate();
    EXPECT_EQ(h->displayID, 0u);
    EXPECT_EQ(h->virtualDisplayObject, nullptr);
    EXPECT_EQ(h->logicalWidth, 1280);
    EXPECT_FALSE(s.sim->isOnline(id));
    expectNothingLeft();
    h->invalidate();
    EXPECT_EQ(h->displayID, 0u);
    EXPECT_EQ(h->virtualDisplayObject, nullptr);

    error = "stale";
    EXPECT_FALSE(h->reconfigureWithLogicalWidth(1280, 800, true, 60, "right", &error));
    EXPECT_EQ(error, std::nullopt);
}

// Dropping the last reference cleans up as invalidate() does, without an explicit call.
TEST_F(HandleTest, DroppingTheHandleRemovesTheDisplay) {
    auto h = create();
    ASSERT_TRUE(h);
    h.reset();
    expectNothingLeft();
}

// A resize applies new settings to the same display, so its identifier stays while size, HiDPI,
// rate and arrangement change. At the bottom, x is (1440 - 1920) / 2 = -240. The second call goes
// back, which shows that HiDPI can be turned on again.
TEST_F(HandleTest, ReconfigureResizesInPlace) {
    auto h = create();
    ASSERT_TRUE(h);
    const uint32_t id = h->displayID;
    EXPECT_TRUE(h->reconfigureWithLogicalWidth(1920, 1080, false, 30, "bottom", &error));
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(h->displayID, id);
    EXPECT_EQ(h->logicalWidth, 1920);
    EXPECT_EQ(h->logicalHeight, 1080);
    EXPECT_EQ(h->pixelWidth, 1920);
    EXPECT_EQ(h->pixelHeight, 1080);
    EXPECT_FALSE(h->hiDPI);
    EXPECT_EQ(h->refreshRate, 30);
    EXPECT_EQ(h->arrangement, "bottom");
    EXPECT_EQ(bounds(*h), (DisplayRect{-240, 900, 1920, 1080}));
    EXPECT_EQ(s.sim->appliedSettings(id),
              (VirtualDisplaySettings{0, {{1920, 1080, 30}, {1920, 1080, 60}}}));

    EXPECT_TRUE(h->reconfigureWithLogicalWidth(1280, 800, true, 60, "left", &error));
    EXPECT_EQ(h->pixelWidth, 2560);
    EXPECT_EQ(bounds(*h), (DisplayRect{-1280, 50, 1280, 800}));
    EXPECT_EQ(s.sim->copyDisplayMode(id)->pixelWidth(), 2560u);
    EXPECT_EQ(s.sim->liveModeCount(), 0);
}

// With size, HiDPI and rate unchanged the settings are not applied again and the display is just
// moved. On top its y is minus its own height, -800.
TEST_F(HandleTest, SameGeometryOnlyMoves) {
    auto h = create();
    ASSERT_TRUE(h);
    const int applied = s.sim->counters().applySettingsCalls;
    EXPECT_TRUE(h->reconfigureWithLogicalWidth(1280, 800, true, 60, "top", &error));
    EXPECT_EQ(s.sim->counters().applySettingsCalls, applied);
    EXPECT_EQ(h->arrangement, "top");
    EXPECT_EQ(bounds(*h), (DisplayRect{80, -800, 1280, 800}));
}

// An unchanged request is still checked against the real display, not against the handle's fields.
// Those say 1280 x 800 throughout, although the user has switched to 640 x 400 and mirrored it.
TEST_F(HandleTest, SameGeometryRepairsWhatTheUserChanged) {
    auto h = create();
    ASSERT_TRUE(h);
    ASSERT_TRUE(s.sim->userSetMode(h->displayID, 640, 400, true));
    ASSERT_TRUE(s.sim->userMirror(h->displayID, 1));
    EXPECT_TRUE(h->reconfigureWithLogicalWidth(1280, 800, true, 60, "right", &error));
    EXPECT_FALSE(s.sim->isInMirrorSet(h->displayID));
    EXPECT_EQ(s.sim->copyDisplayMode(h->displayID)->width(), 1280u);
}

// Unlike creation, a resize adjusts nothing: values outside the limits, odd sizes and rates such
// as 59.94 are refused before any settings are applied. Asking for "left" each time shows that the
// arrangement is not taken over from a refused request.
TEST_F(HandleTest, ReconfigureRefusesOutOfRangeValues) {
    auto h = create();
    ASSERT_TRUE(h);
    struct Case {
        int64_t w, h;
        double rate;
    } cases[] = {{511, 319, 60},   {2000, 1500, 60},         {1281, 801, 60},    {1280, 801, 60},
                 {1922, 800, 60},  {1280, 1442, 60},         {1280, 800, 59.94}, {1280, 800, 0},
                 {1280, 800, 120}, {1280, 800, std::nan("")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" +
                     std::to_string(c.rate));
        const int applied = s.sim->counters().applySettingsCalls;
        EXPECT_FALSE(h->reconfigureWithLogicalWidth(c.w, c.h, true, c.rate, "left", &error));
        EXPECT_EQ(error, "resize_kept_previous");
        EXPECT_EQ(s.sim->counters().applySettingsCalls, applied);
        EXPECT_EQ(h->logicalWidth, 1280);
        EXPECT_EQ(h->logicalHeight, 800);
        EXPECT_EQ(h->refreshRate, 60);
        EXPECT_EQ(h->arrangement, "right");
        EXPECT_EQ(bounds(*h), (DisplayRect{1440, 50, 1280, 800}));
    }
}

// The new place on the left is refused, so the display goes back to the right and the handle keeps
// its old arrangement. The caller gets a failure but still has a working display.
TEST_F(HandleTest, FailedMoveRestoresThePreviousArrangement) {
    auto h = create();
    ASSERT_TRUE(h);
    s.sim->setFaults(withFault([](SimulatedDisplayFaults& f) {
        f.rejectedOrigins = {{-1280, 50}};
    }));
    EXPECT_FALSE(h->reconfigureWithLogicalWidth(1280, 800, true, 60, "left", &error));
    EXPECT_EQ(error, "resize_kept_previous");
    EXPECT_EQ(h->arrangement, "right");
    EXPECT_EQ(bounds(*h), (DisplayRect{1440, 50, 1280, 800}));
    EXPECT_TRUE(h->virtualDisplayObject);
}

TEST_F(HandleTest, FailedResizeGivesThePreviousGeometryBack) {
    auto h = create();
    ASSERT_TRUE(h);
    const uint32_t id = h->displayID;
    // The new size's place is refused; the old one still works.
    s.sim->setFaults(withFault([](SimulatedDisplayFaults& f) {
        // The place of a 1920 x 1080 display on the right: y is (900 - 1080) / 2 = -90. The old
        // size belongs at (1440, 50), which stays allowed, so going back can succeed.
        f.rejectedOrigins = {{1440, -90}};
    }));
    EXPECT_FALSE(h->reconfigureWithLogicalWidth(1920, 1080, true, 60, "right", &error));
    EXPECT_EQ(error, "resize_kept_previous");
    // The settings applied last are the old ones again, which the way back needs because the new
    // size had been accepted before its placement failed.
    EXPECT_EQ(s.sim->appliedSettings(id),
              (VirtualDisplaySettings{1, {{1280, 800, 60}, {2560, 1600, 60}}}));
    EXPECT_EQ(h->logicalWidth, 1280);
    EXPECT_EQ(h->pixelWidth, 2560);
    EXPECT_EQ(bounds(*h), (DisplayRect{1440, 50, 1280, 800}));
    EXPECT_EQ(s.sim->copyDisplayMode(id)->pixelWidth(), 2560u);
}

// The fault stays on, so the old settings could not be applied again either. The previous geometry
// holds because the refused request did not change the display.
TEST_F(HandleTest, RefusedSettingsKeepThePrevious) {
    auto h = create();
    ASSERT_TRUE(h);
    s.sim->setFaults(withFault([](SimulatedDisplayFaults& f) { f.applySettingsRefused = true; }));
    EXPECT_FALSE(h->reconfigureWithLogicalWidth(1920, 1080, true, 60, "right", &error));
    EXPECT_EQ(error, "resize_kept_previous");
    EXPECT_EQ(h->logicalWidth, 1280);
    EXPECT_EQ(bounds(*h), (DisplayRect{1440, 50, 1280, 800}));
}

// When neither the new geometry nor the previous one can be confirmed, the code says that the
// display itself is no longer usable, not that the old state was kept. The handle keeps its fields
// and its object, so removing the display is left to the owner.
TEST_F(HandleTest, UntrustworthyDisplayIsInvalidLease) {
    auto h = create();
    ASSERT_TRUE(h);
    // The user mirrors the display and the system will not let go of it.
    ASSERT_TRUE(s.sim->userMirror(h->displayID, 1));
    s.sim->setFaults(withFault([](SimulatedDisplayFaults& f) { f.stayMirrored = true; }));
    EXPECT_FALSE(h->reconfigureWithLogicalWidth(1920, 1080, false, 60, "right", &error));
    EXPECT_EQ(error, "invalid_lease_display");
    EXPECT_EQ(h->logicalWidth, 1280);
    EXPECT_TRUE(h->virtualDisplayObject);

    // Asking for the unchanged geometry does not help while the display stays mirrored, and the
    // result is the same without a place for the error.
    EXPECT_FALSE(h->reconfigureWithLogicalWidth(1280, 800, true, 60, "right", &error));
    EXPECT_EQ(error, "invalid_lease_display");
    EXPECT_FALSE(h->reconfigureWithLogicalWidth(1280, 800, true, 60, "right", nullptr));
}

}  // namespace
