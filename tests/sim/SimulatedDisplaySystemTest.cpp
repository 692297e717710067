/*
 * Checks a simulated display system by driving it through its public calls under a fake clock, so
 * delayed effects happen only when a test advances the waiter. The fixture builds a fresh
 * simulation per test, and its helper takes a virtual display from creation through applied
 * settings to online, the state most changes start from. Changes then arrive by configuration
 * transactions, by simulated user actions or by timed events, and the tests read them back through
 * bounds, modes, mirror state and counters. Injected faults make chosen calls fail, or succeed
 * without effect. The last group covers the JSON configuration parser and the wording of its
 * errors.
 */
#include "platform/sim/SimulatedDisplaySystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/FakeWaiter.h"

using platform::ConfigureOption;
using platform::DisplayConfiguration;
using platform::DisplayModeRef;
using platform::DisplayRect;
using platform::DisplayStatus;
using platform::SimulatedDisplayConfig;
using platform::SimulatedDisplayFaults;
using platform::SimulatedDisplaySystem;
using platform::VirtualDisplayDescriptor;
using platform::VirtualDisplaySettings;
using testsupport::FakeWaiter;

namespace {

// Plain values copied out of a mode, so that a whole mode list can be compared with one ==, order
// included.
struct ModeTuple {
    uint64_t w, h, pw, ph;
    double rate;
    bool usable;
    // The rate is compared exactly, which works here because the expected 60 has an exact double
    // value.
    bool operator==(const ModeTuple&) const = default;
};

// Keeps the input order, because the tests pin positions in the list as well as its content.
std::vector<ModeTuple> tuples(const std::vector<DisplayModeRef>& modes) {
    std::vector<ModeTuple> out;
    for (const auto& m : modes) {
        out.push_back({m->width(), m->height(), m->pixelWidth(), m->pixelHeight(), m->refreshRate(),
                       m->isUsableForDesktopGUI()});
    }
    return out;
}

// The pixel limits matter to the mode tests: a 3840x2880 mode just fits, while 4000x3000 is beyond
// them.
VirtualDisplayDescriptor descriptor() {
    VirtualDisplayDescriptor d;
    d.name = "Test";
    d.maxPixelsWide = 3840;
    d.maxPixelsHigh = 2880;
    return d;
}

// The leading 1 asks for HiDPI variants, so these two sizes yield six modes; with 0 there, a size
// yields only its 1x mode.
VirtualDisplaySettings hiDPISettings() {
    return {1, {{1280, 800, 60}, {2560, 1600, 60}}};
}

class SimulatedDisplaySystemTest : public ::testing::Test {
  protected:
    void SetUp() override { makeSim({}); }
    // Replaces the clock and the simulation together, so that waiter always drives the current
    // sim. A test that needs another configuration calls this again after SetUp and must not mix
    // in displays from the earlier simulation.
    void makeSim(SimulatedDisplayConfig config) {
        waiter = std::make_shared<FakeWaiter>();
        sim = SimulatedDisplaySystem::create(waiter, std::move(config));
    }
    // A display with settings applied and brought online.
    std::shared_ptr<platform::QVDDisplayAPI> onlineDisplay(
        VirtualDisplaySettings settings = hiDPISettings()) {
        // The caller has to hold on to the returned pointer, since dropping it removes the display
        // from the simulation.
        auto d = sim->makeDisplay(descriptor());
        EXPECT_TRUE(d && d->applySettings(settings));
        // Well past the default online delay, which has run out by 0.1.
        waiter->advance(1.0);
        EXPECT_TRUE(sim->isOnline(d->displayID()));
        return d;
    }
    // Asks the list call rather than isOnline, so the tests can check both views against each
    // other. The list is cut at 32 entries, so a display beyond that would look offline here.
    bool online(uint32_t id) {
        std::vector<uint32_t> list;
        EXPECT_EQ(sim->getOnlineDisplayList(32, &list), DisplayStatus::success);
        return std::find(list.begin(), list.end(), id) != list.end();
    }

    std::shared_ptr<FakeWaiter> waiter;
    std::shared_ptr<SimulatedDisplaySystem> sim;
};

TEST_F(SimulatedDisplaySystemTest, MainDisplayByDefault) {
    EXPECT_EQ(sim->mainDisplayID(), 1u);
    EXPECT_EQ(sim->displayBounds(1), (DisplayRect{0, 0, 1440, 900}));
    EXPECT_TRUE(sim->isOnline(1));
    EXPECT_TRUE(sim->isActive(1));
    EXPECT_FALSE(sim->isInMirrorSet(1));
    EXPECT_TRUE(online(1));
    auto modes = sim->copyAllDisplayModes(1, true);
    ASSERT_TRUE(modes);
    EXPECT_EQ(tuples(*modes), (std::vector<ModeTuple>{{1440, 900, 1440, 900, 60, true}}));

    // Changing the bounds must also replace the current mode, so the mode width is read back as
    // 1441 and not the old 1440.
    EXPECT_TRUE(sim->setMainBounds({0, 0, 1441, 901}));
    EXPECT_EQ(sim->displayBounds(1), (DisplayRect{0, 0, 1441, 901}));
    EXPECT_EQ(sim->copyDisplayMode(1)->width(), 1441u);
}

TEST_F(SimulatedDisplaySystemTest, NoMainDisplay) {
    SimulatedDisplayConfig c;
    c.hasMainDisplay = false;
    makeSim(c);
    // An ID of 0 stands for no main display, and with none there are no bounds to set.
    EXPECT_EQ(sim->mainDisplayID(), 0u);
    EXPECT_FALSE(sim->setMainBounds({0, 0, 800, 600}));
}

TEST_F(SimulatedDisplaySystemTest, NewDisplayComesOnlineLateAtSystemChosenPlaceAndMode) {
    auto d = sim->makeDisplay(descriptor());
    ASSERT_TRUE(d);
    const uint32_t id = d->displayID();
    // The main display holds 1 by default, so the first virtual display gets 2.
    EXPECT_EQ(id, 2u);
    // Creating a display is not enough to bring it online: until settings are applied and the
    // delay has passed it has no mode, and its bounds are all zero.
    EXPECT_FALSE(sim->isOnline(id));
    EXPECT_EQ(sim->copyDisplayMode(id), nullptr);
    EXPECT_EQ(sim->displayBounds(id), DisplayRect{});

    ASSERT_TRUE(d->applySettings(hiDPISettings()));
    // Two half steps bracket the delay: at 0.05 after applySettings the display is still missing,
    // at 0.1 it is listed.
    waiter->advance(0.05);
    EXPECT_FALSE(online(id));
    waiter->advance(0.05);
    EXPECT_TRUE(online(id));
    // Right of the main display, top-aligned, in the first listed (1x) mode.
    EXPECT_EQ(sim->displayBounds(id), (DisplayRect{1440, 0, 1280, 800}));
    auto mode = sim->copyDisplayMode(id);
    // The bounds are in points and would be 1280 wide for the HiDPI mode too, so only the pixel
    // width proves that this is the 1x mode.
    EXPECT_EQ(mode->pixelWidth(), 1280u);
    EXPECT_FALSE(sim->isInMirrorSet(id));
}

TEST_F(SimulatedDisplaySystemTest, IdentifiersAreFreshAndNeverReused) {
    auto a = sim->makeDisplay(descriptor());
    const uint32_t first = a->displayID();
    // The first display is gone before the second is made, which is when a freed identifier could
    // be handed out again.
    a.reset();
    auto b = sim->makeDisplay(descriptor());
    auto c = sim->makeDisplay(descriptor());
    EXPECT_NE(b->displayID(), first);
    EXPECT_NE(c->displayID(), b->displayID());
    EXPECT_NE(c->displayID(), 1u);
}

TEST_F(SimulatedDisplaySystemTest, ModeListFollowsSettingsInFixedOrder) {
    auto d = onlineDisplay();
    const uint32_t id = d->displayID();
    auto all = sim->copyAllDisplayModes(id, true);
    ASSERT_TRUE(all);
    // A listed size gives three entries in a row: the 1x mode, then two modes of half the point
    // size with the same pixels, the first not usable for the desktop and the second usable. For
    // 2560x1600 that is 2560x1600 at 1x, then 1280x800 points twice. Other tests rely on index 5
    // being the usable 1280x800 HiDPI mode.
    EXPECT_EQ(tuples(*all), (std::vector<ModeTuple>{
                                {1280, 800, 1280, 800, 60, true},
                                {640, 400, 1280, 800, 60, false},
                                {640, 400, 1280, 800, 60, true},
                                {2560, 1600, 2560, 1600, 60, true},
                                {1280, 800, 2560, 1600, 60, false},
                                {1280, 800, 2560, 1600, 60, true},
                            }));
    // The HiDPI modes that share a point size with a 1x mode are duplicates.
    auto plain = sim->copyAllDisplayModes(id, false);
    ASSERT_TRUE(plain);
    // The 640x400 entries stay although they are HiDPI, because no 1x mode has that point size;
    // both 1280x800 HiDPI entries go because the first listed mode already has it.
    EXPECT_EQ(tuples(*plain), (std::vector<ModeTuple>{
                                  {1280, 800, 1280, 800, 60, true},
                                  {640, 400, 1280, 800, 60, false},
                                  {640, 400, 1280, 800, 60, true},
                                  {2560, 1600, 2560, 1600, 60, true},
                              }));
    EXPECT_EQ(sim->appliedSettings(id), hiDPISettings());
}

TEST_F(SimulatedDisplaySystemTest, ModesBeyondMaximumPixelsAreLeftOut) {
    // The limit is inclusive. Of the three sizes 3840x2880 equals it and stays, 4000x3000 is
    // dropped, and with HiDPI off that leaves two modes.
    auto d = onlineDisplay({0, {{1920, 1440, 60}, {3840, 2880, 60}, {4000, 3000, 60}}});
    auto all = sim->copyAllDisplayModes(d->displayID(), true);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
}

TEST_F(SimulatedDisplaySystemTest, ReappliedSettingsResetTheMode) {
    auto d = onlineDisplay();
    // The display is already online, so the new settings take effect at once, without advancing
    // the clock.
    ASSERT_TRUE(d->applySettings({0, {{1024, 768, 60}}}));
    EXPECT_EQ(sim->copyDisplayMode(d->displayID())->width(), 1024u);
    // Settings without a single mode are refused.
    EXPECT_FALSE(d->applySettings({0, {}}));
}

TEST_F(SimulatedDisplaySystemTest, TransactionAppliesAtomicallyOnComplete) {
    auto d = onlineDisplay();
    const uint32_t id = d->displayID();
    auto modes = *sim->copyAllDisplayModes(id, true);
    // 1280x800 points on 2560x1600 pixels. Its point size equals that of the current mode, so the
    // switch shows in the pixel width and not in the bounds.
    DisplayModeRef retina = modes[5];

    std::unique_ptr<DisplayConfiguration> config;
    ASSERT_EQ(sim->beginConfiguration(&config), DisplayStatus::success);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->configureWithDisplayMode(id, retina), DisplayStatus::success);
    EXPECT_EQ(config->configureOrigin(id, 1440, 50), DisplayStatus::success);
    // Nothing shows before complete.
    EXPECT_EQ(sim->displayBounds(id), (DisplayRect{1440, 0, 1280, 800}));
    EXPECT_EQ(sim->copyDisplayMode(id)->pixelWidth(), 1280u);
    EXPECT_EQ(config->complete(ConfigureOption::forSession), DisplayStatus::success);
    // Both steps arrive together: y becomes 50 from the origin step, while the size stays 1280x800
    // because bounds are counted in points.
    EXPECT_EQ(sim->displayBounds(id), (DisplayRect{1440, 50, 1280, 800}));
    EXPECT_EQ(sim->copyDisplayMode(id)->pixelWidth(), 2560u);
    EXPECT_EQ(sim->counters().lastCompleteOption, ConfigureOption::forSession);
    // A completed configuration is spent: further steps and a second complete are refused.
    EXPECT_EQ(config->configureOrigin(id, 0, 0), DisplayStatus::invalidOperation);
    EXPECT_EQ(config->complete(ConfigureOption::forSession), DisplayStatus::invalidOperation);
}

TEST_F(SimulatedDisplaySystemTest, CancelAndDropLeaveEverythingAsItWas) {
    auto d = onlineDisplay();
    const uint32_t id = d->displayID();
    const DisplayRect before = sim->displayBounds(id);
    {
        std::unique_ptr<DisplayConfiguration> config;
        ASSERT_EQ(sim->beginConfiguration(&config), DisplayStatus::success);
        EXPECT_EQ(config->configureOrigin(id, -500, -500), DisplayStatus::success);
        EXPECT_EQ(config->cancel(), DisplayStatus::success);
        // A cancelled transaction cannot be completed afterwards, and the attempt must not raise
        // the completed count checked below.
        EXPECT_EQ(config->complete(ConfigureOption::forSession), DisplayStatus::invalidOperation);
    }
    {
        // This one is neither completed nor cancelled; leaving the scope destroys it, which has to
        // count as a cancel.
        std::unique_ptr<DisplayConfiguration> config;
        ASSERT_EQ(sim->beginConfiguration(&config), DisplayStatus::success);
        EXPECT_EQ(config->configureOrigin(id, -500, -500), DisplayStatus::success);
    }
    EXPECT_EQ(sim->displayBounds(id), before);
    // One explicit cancel plus one drop make 2, so destroying the already cancelled object must
    // not count a second time.
    EXPECT_EQ(sim->counters().transactionsCancelled, 2);
    EXPECT_EQ(sim->counters().transactionsCompleted, 0);
}

TEST_F(SimulatedDisplaySystemTest, CompleteAppliesNothingWhenAStepNoLongerHolds) {
    auto d = onlineDisplay();
    auto other = onlineDisplay();
    const uint32_t id = other->displayID();
    std::unique_ptr<DisplayConfiguration> config;
    ASSERT_EQ(sim->beginConfiguration(&config), DisplayStatus::success);
    // The step that stays valid is queued first on purpose. If complete worked through the steps
    // and stopped at the bad one, this display would already have moved to 3000.
    EXPECT_EQ(config->configureOrigin(id, 3000, 0), DisplayStatus::success);
    EXPECT_EQ(config->configureOrigin(d->displayID(), 5000, 0), DisplayStatus::success);
    const DisplayRect before = sim->displayBounds(id);
    // Both steps were accepted while their displays existed, so complete has to check them again
    // rather than trust the earlier results.
    d.reset();
    EXPECT_NE(config->complete(ConfigureOption::forSession), DisplayStatus::success);
    EXPECT_EQ(sim->displayBounds(id), before);
}

TEST_F(SimulatedDisplaySystemTest, ConfigureRefusesForeignModesAndUnknownDisplays) {
    auto d = onlineDisplay();
    const uint32_t id = d->displayID();
    std::unique_ptr<DisplayConfiguration> config;
    ASSERT_EQ(sim->beginConfiguration(&config), DisplayStatus::success);
    // A mode belongs to the display it was read from, so one from display 1 is refused here even
    // though the object itself is valid.
    EXPECT_EQ(config->configureWithDisplayMode(id, sim->copyDisplayMode(1)),
              DisplayStatus::illegalArgument);
    EXPECT_EQ(config->configureWithDisplayMode(id, nullptr), DisplayStatus::illegalArgument);
    EXPECT_EQ(config->configureOrigin(999, 0, 0), DisplayStatus::illegalArgument);
    EXPECT_EQ(config->configureMirrorOfDisplay(id, id), DisplayStatus::illegalArgument);
    // Shows that the refusals above left the transaction usable. It is dropped without complete,
    // so no mirroring takes place.
    EXPECT_EQ(config->configureMirrorOfDisplay(id, 1), DisplayStatus::success);
}

TEST_F(SimulatedDisplaySystemTest, StartsMirroredWhenAsked) {
    // Has to be set before the display is created, as it decides the state in which a display
    // comes online.
    sim->setStartMirrored(true);
    auto d = onlineDisplay();
    const uint32_t id = d->displayID();
    EXPECT_TRUE(sim->isInMirrorSet(id));
    EXPECT_TRUE(sim->isInMirrorSet(1));
    EXPECT_EQ(sim->mirrorsDisplay(id), 1u);
    // A mirroring display shares the main display's origin instead of sitting to its right at
    // 1440.
    EXPECT_EQ(sim->displayBounds(id).x, 0);

    std::unique_ptr<DisplayConfiguration> config;
    ASSERT_EQ(sim->beginConfiguration(&config), DisplayStatus::success);
    // A mirror target of 0 means leaving the mirror set. With its only partner gone, the main
    // display is no longer in a set either.
    ASSERT_EQ(config->configureMirrorOfDisplay(id, 0), DisplayStatus::success);
    ASSERT_EQ(config->complete(ConfigureOption::forSession), DisplayStatus::success);
    EXPECT_FALSE(sim->isInMirrorSet(id));
    EXPECT_FALSE(sim->isInMirrorSet(1));
}

TEST_F(SimulatedDisplaySystemTest, DroppingTheDisplayRemovesItEverywhere) {
    // Starting mirrored makes the drop harder: besides the display's own entry, the main display's
    // mirror state has to be cleared.
    sim->setStartMirrored(true);
    auto d = onlineDisplay();
    const uint32_t id = d->displayID();
    EXPECT_EQ(sim->virtualDisplayCount(), 1u);
    d.reset();
    EXPECT_EQ(sim->virtualDisplayCount(), 0u);
    EXPECT_EQ(sim->knownDisplays(), (std::vector<uint32_t>{1}));
    EXPECT_FALSE(online(id));
    EXPECT_FALSE(sim->isOnline(id));
    EXPECT_FALSE(sim->isInMirrorSet(1));
}

TEST_F(SimulatedDisplaySystemTest, ModeObjectsAreCounted) {
    auto d = onlineDisplay();
    EXPECT_EQ(sim->liveModeCount(), 0);
    {
        auto modes = sim->copyAllDisplayModes(d->displayID(), true);
        auto mode = sim->copyDisplayMode(d->displayID());
        // Six modes from the list plus one object for the current mode, which counts separately
        // although the list describes the same mode. All of them must be released at the end of
        // the scope.
        EXPECT_EQ(sim->liveModeCount(), 7);
    }
    EXPECT_EQ(sim->liveModeCount(), 0);
}

// One fault at a time, observed at the level of the system's own operations.
TEST_F(SimulatedDisplaySystemTest, FaultInjection) {
    // Starts from an empty fault set and replaces the previous one, so no fault carries over to
    // the next check.
    auto withFault = [&](auto set) {
        SimulatedDisplayFaults f;
        set(f);
        sim->setFaults(f);
    };

    withFault([](SimulatedDisplayFaults& f) { f.missingClasses = {"CGVirtualDisplaySettings"}; });
    EXPECT_FALSE(sim->isClassAvailable("CGVirtualDisplaySettings"));
    EXPECT_TRUE(sim->isClassAvailable("CGVirtualDisplay"));
    // Not named in the fault, yet unavailable: the simulation only answers for the classes it
    // knows.
    EXPECT_FALSE(sim->isClassAvailable("NSObject"));
    // One missing class is enough to prevent creation, even the settings class, which is first
    // used a step later.
    EXPECT_EQ(sim->makeDisplay(descriptor()), nullptr);

    withFault([](SimulatedDisplayFaults& f) { f.initRefused = true; });
    EXPECT_EQ(sim->makeDisplay(descriptor()), nullptr);

    withFault([](SimulatedDisplayFaults& f) { f.displayIDZero = true; });
    auto zero = sim->makeDisplay(descriptor());
    // The caller does get an object, so a null check alone does not catch this fault; the ID has
    // to be checked as well. Such a display is not counted.
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->displayID(), 0u);
    EXPECT_EQ(sim->virtualDisplayCount(), 0u);

    withFault([](SimulatedDisplayFaults& f) { f.applySettingsRefused = true; });
    EXPECT_FALSE(sim->makeDisplay(descriptor())->applySettings(hiDPISettings()));

    withFault([](SimulatedDisplayFaults& f) { f.neverOnline = true; });
    auto never = sim->makeDisplay(descriptor());
    ASSERT_TRUE(never->applySettings(hiDPISettings()));
    // Settings are accepted as usual, so a caller can only notice this fault by waiting with a
    // time limit.
    waiter->advance(1000);
    EXPECT_FALSE(sim->isOnline(never->displayID()));
    never.reset();

    withFault([](SimulatedDisplayFaults& f) { f.noHiDPIModes = true; });
    auto flat = onlineDisplay();
    // The settings ask for HiDPI, but only the two 1x modes remain instead of six.
    EXPECT_EQ(sim->copyAllDisplayModes(flat->displayID(), true)->size(), 2u);

    withFault([](SimulatedDisplayFaults& f) { f.modeListUnavailable = true; });
    EXPECT_FALSE(sim->copyAllDisplayModes(flat->displayID(), true));
    // The fault affects virtual displays only; the main display still lists its modes.
    EXPECT_TRUE(sim->copyAllDisplayModes(1, true));

    withFault([](SimulatedDisplayFaults& f) { f.failBegin = true; });
    std::unique_ptr<DisplayConfiguration> config;
    EXPECT_EQ(sim->beginConfiguration(&config), DisplayStatus::failure);
    EXPECT_FALSE(config);

    withFault([](SimulatedDisplayFaults& f) { f.nullConfiguration = true; });
    // Success with a null configuration: callers must check the pointer as well as the status.
    EXPECT_EQ(sim->beginConfiguration(&config), DisplayStatus::success);
    EXPECT_FALSE(config);
}

TEST_F(SimulatedDisplaySystemTest, TransactionFaults) {
    auto d = onlineDisplay();
    const uint32_t id = d->displayID();
    auto retina = (*sim->copyAllDisplayModes(id, true))[5];
    // Pairs a fault flag, held as a pointer to member so that one loop can set any of them, with
    // the index of the call it must break.
    struct Case {
        const char* name;
        bool SimulatedDisplayFaults::*flag;
        int step;  // 0 mirror, 1 mode, 2 origin, 3 complete
    } cases[] = {
        {"failMirror", &SimulatedDisplayFaults::failMirror, 0},
        {"failMode", &SimulatedDisplayFaults::failMode, 1},
        {"failOrigin", &SimulatedDisplayFaults::failOrigin, 2},
        {"failComplete", &SimulatedDisplayFaults::failComplete, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedDisplayFaults f;
        f.*c.flag = true;
        sim->setFaults(f);
        std::unique_ptr<DisplayConfiguration> config;
        ASSERT_EQ(sim->beginConfiguration(&config), DisplayStatus::success);
        // Elements of a braced list are evaluated from left to right, so the calls run in
        // transaction order and an index here matches Case::step.
        const DisplayStatus results[] = {
            config->configureMirrorOfDisplay(id, 0), config->configureWithDisplayMode(id, retina),
            config->configureOrigin(id, 1440, 50), config->complete(ConfigureOption::forSession)};
        for (int i = 0; i < 4; ++i) {
            // Exactly one call may fail. A refused step does not spoil the transaction, so
            // complete still succeeds for steps 0 to 2.
            EXPECT_EQ(results[i] == DisplayStatus::success, i != c.step) << i;
        }
        // The origin takes effect when only the mirror or mode step failed, giving y 50. With step
        // 2 it was never queued and with step 3 nothing was applied, so y stays 0.
        EXPECT_EQ(sim->displayBounds(id).y, c.step >= 2 ? 0 : 50);
        // Faults are cleared first, then position and mode are put back, so the next round starts
        // from y 0 and the 1x mode again.
        sim->setFaults({});
        sim->userMove(id, 1440, 0);
        sim->userSetMode(id, 1280, 800, false);
    }
}

TEST_F(SimulatedDisplaySystemTest, ChangesThatDoNotTake) {
    // These faults, the rejected origin apart, let the calls report success while the result
    // differs, so a caller has to read the state back.
    SimulatedDisplayFaults f;
    f.stayMirrored = true;
    f.modeChangeIgnored = true;
    f.originDriftX = 3;
    f.rejectedOrigins = {{-1280, 50}};
    sim->setFaults(f);
    sim->setStartMirrored(true);
    auto d = onlineDisplay();
    const uint32_t id = d->displayID();
    auto retina = (*sim->copyAllDisplayModes(id, true))[5];

    std::unique_ptr<DisplayConfiguration> config;
    ASSERT_EQ(sim->beginConfiguration(&config), DisplayStatus::success);
    // Refused at once when the step is added, unlike the other faults here, and the transaction
    // can still be used.
    EXPECT_EQ(config->configureOrigin(id, -1280, 50), DisplayStatus::illegalArgument);
    EXPECT_EQ(config->configureMirrorOfDisplay(id, 0), DisplayStatus::success);
    EXPECT_EQ(config->configureWithDisplayMode(id, retina), DisplayStatus::success);
    EXPECT_EQ(config->configureOrigin(id, 1440, 50), DisplayStatus::success);
    EXPECT_EQ(config->complete(ConfigureOption::forSession), DisplayStatus::success);
    EXPECT_TRUE(sim->isInMirrorSet(id));
    EXPECT_EQ(sim->copyDisplayMode(id)->pixelWidth(), 1280u);
    // The user action gets through where the transaction did not. Only then can the origin be
    // seen: 1440 plus a drift of 3 gives 1443, and the ignored mode change leaves 1280x800.
    sim->userUnmirror(id);
    EXPECT_EQ(sim->displayBounds(id), (DisplayRect{1443, 50, 1280, 800}));
}

TEST_F(SimulatedDisplaySystemTest, UserActions) {
    auto d = onlineDisplay();
    const uint32_t id = d->displayID();
    // User actions take effect immediately, without a transaction, as if made behind the program's
    // back.
    EXPECT_TRUE(sim->userMirror(id, 1));
    EXPECT_EQ(sim->mirrorsDisplay(id), 1u);
    EXPECT_FALSE(sim->userMirror(id, id));
    EXPECT_TRUE(sim->userUnmirror(id));
    // The last argument picks between modes of equal point size: true selects the 1280x800 mode
    // with 2560 pixels across.
    EXPECT_TRUE(sim->userSetMode(id, 1280, 800, true));
    EXPECT_EQ(sim->copyDisplayMode(id)->pixelWidth(), 2560u);
    // No listed mode has this size, so the call fails rather than taking a near one.
    EXPECT_FALSE(sim->userSetMode(id, 1000, 700, false));
    EXPECT_TRUE(sim->userMove(id, -100, -200));
    EXPECT_EQ(sim->displayBounds(id).x, -100);
    EXPECT_FALSE(sim->userMove(999, 0, 0));
}

TEST_F(SimulatedDisplaySystemTest, UserEventsFromConfigurationPlayAfterOnline) {
    std::string error;
    auto config = SimulatedDisplayConfig::parse(
        R"({"onlineDelay": 0, "userEvents": [
              {"at": 5, "action": "mirror"},
              {"at": 6, "action": "unmirror"},
              {"at": 7, "action": "setMode", "width": 640, "height": 400, "hiDPI": true},
              {"at": 8, "action": "move", "x": 10, "y": 20}]})",
        &error);
    ASSERT_TRUE(config) << error;
    makeSim(*config);
    auto d = sim->makeDisplay(descriptor());
    ASSERT_TRUE(d->applySettings(hiDPISettings()));
    const uint32_t id = d->displayID();
    // With a delay of 0 the display is online as soon as settings are applied, so the event times
    // can be counted from here.
    EXPECT_TRUE(sim->isOnline(id));
    // Stops just short of the first event at 5, then steps onto it; the later steps of 1 land on
    // the events at 6, 7 and 8.
    waiter->advance(4.9);
    EXPECT_FALSE(sim->isInMirrorSet(id));
    waiter->advance(0.1);
    // The event names no target, and the mirror goes to the main display.
    EXPECT_EQ(sim->mirrorsDisplay(id), 1u);
    waiter->advance(1);
    EXPECT_FALSE(sim->isInMirrorSet(id));
    waiter->advance(1);
    EXPECT_EQ(sim->copyDisplayMode(id)->width(), 640u);
    waiter->advance(1);
    // The size comes from the setMode event one step earlier, in points: 640x400, not the 1280x800
    // pixels behind it.
    EXPECT_EQ(sim->displayBounds(id), (DisplayRect{10, 20, 640, 400}));
}

TEST_F(SimulatedDisplaySystemTest, ModesFollowTheOneRule) {
    EXPECT_TRUE(sim->makeMode(1280, 800, 60));
    EXPECT_FALSE(sim->makeMode(1280, 800, 0)) << "a rate of 0 is no rate to offer";
    EXPECT_FALSE(sim->makeMode(0, 800, 60));
}

TEST_F(SimulatedDisplaySystemTest, TheDesktopGoingAwayLosesEveryDisplay) {
    auto d = onlineDisplay();
    const uint32_t id = d->displayID();
    // The handle in d outlives the desktop. It can still be called, but the display behind it is
    // lost, so applySettings below returns false.
    sim->stopDesktop();
    EXPECT_EQ(sim->mainDisplayID(), 0u);
    EXPECT_FALSE(sim->isOnline(id));
    EXPECT_FALSE(sim->isClassAvailable("CGVirtualDisplay"));
    EXPECT_EQ(sim->makeDisplay(descriptor()), nullptr);
    std::unique_ptr<DisplayConfiguration> config;
    EXPECT_EQ(sim->beginConfiguration(&config), DisplayStatus::invalidConnection);
    std::vector<uint32_t> list;
    EXPECT_EQ(sim->getOnlineDisplayList(32, &list), DisplayStatus::invalidConnection);
    EXPECT_FALSE(d->applySettings(hiDPISettings()));

    sim->startDesktop();
    EXPECT_EQ(sim->mainDisplayID(), 1u);
    EXPECT_FALSE(sim->isOnline(id)) << "a display came back with a new desktop";
    // Releasing a handle from the earlier desktop must not disturb the new one, where the next
    // display is the only one counted.
    d.reset();
    auto next = onlineDisplay();
    EXPECT_GT(next->displayID(), id) << "an identifier came back";
    EXPECT_EQ(sim->virtualDisplayCount(), 1u);
}

TEST_F(SimulatedDisplaySystemTest, OnlineListHonoursCapacity) {
    std::vector<std::shared_ptr<platform::QVDDisplayAPI>> many;
    // Without a delay, each display is online once its settings are applied, so the loop needs no
    // clock.
    sim->setOnlineDelay(0);
    for (int i = 0; i < 40; ++i) {
        many.push_back(sim->makeDisplay(descriptor()));
        ASSERT_TRUE(many.back()->applySettings({0, {{800, 600, 60}}}));
    }
    std::vector<uint32_t> list;
    EXPECT_EQ(sim->getOnlineDisplayList(32, &list), DisplayStatus::success);
    // The 40 displays and the main one exceed the capacity. The list is cut to 32 and the status
    // is still success, so a full list may be incomplete.
    EXPECT_EQ(list.size(), 32u);
    EXPECT_EQ(sim->getOnlineDisplayList(32, nullptr), DisplayStatus::illegalArgument);
}

TEST_F(SimulatedDisplaySystemTest, ConcurrentUseIsSafe) {
    auto d = onlineDisplay();
    const uint32_t id = d->displayID();
    // Reads modes, mirror state and bounds while the main thread commits transactions and creates
    // and drops displays. It uses the test's locals by reference, so it has to be joined before
    // they go away.
    std::thread menu([&] {
        for (int i = 0; i < 500; ++i) {
            (void)sim->copyAllDisplayModes(id, true);
            (void)sim->isInMirrorSet(id);
            (void)sim->displayBounds(1);
        }
    });
    for (int i = 0; i < 500; ++i) {
        std::unique_ptr<DisplayConfiguration> config;
        ASSERT_EQ(sim->beginConfiguration(&config), DisplayStatus::success);
        // The y value runs through 0 to 99, so successive commits really change the state the
        // other thread is reading near.
        config->configureOrigin(id, 1440, i % 100);
        config->complete(ConfigureOption::forSession);
        auto other = sim->makeDisplay(descriptor());
    }
    menu.join();
    // Checked after the join, when the other thread has released its mode lists; a count above 0
    // would mean a leaked or miscounted mode.
    EXPECT_EQ(sim->liveModeCount(), 0);
}

// ---- configuration ----

TEST(SimulatedDisplayConfigTest, ParsesEveryKey) {
    std::string error;
    // Values such as main ID 5 and first ID 100 differ from the defaults of 1 and 2, so a key that
    // was accepted but ignored would show.
    auto c = SimulatedDisplayConfig::parse(R"({
        "mainDisplay": {"id": 5, "bounds": [-10, 20, 1441, 901], "hiDPI": true},
        "firstDisplayID": 100,
        "onlineDelay": 0.5,
        "initialOrigin": [0, -900],
        "startMirrored": true,
        "faults": {"missingClasses": ["CGVirtualDisplayMode"], "initRefused": true,
                   "applySettingsRefused": true, "displayIDZero": true, "neverOnline": true,
                   "stayMirrored": true, "noHiDPIModes": true, "modeChangeIgnored": true,
                   "modeListUnavailable": true, "failBegin": true, "nullConfiguration": true,
                   "failMirror": true, "failMode": true, "failOrigin": true,
                   "failComplete": true, "originDrift": [2, -3],
                   "rejectedOrigins": [[1440, 50], [-1280, 50]]},
        "userEvents": [{"at": 1.5, "action": "move", "x": 1, "y": 2}]})",
                                           &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->mainDisplayID, 5u);
    EXPECT_EQ(c->mainBounds, (DisplayRect{-10, 20, 1441, 901}));
    EXPECT_TRUE(c->mainHiDPI);
    EXPECT_EQ(c->firstDisplayID, 100u);
    EXPECT_EQ(c->onlineDelay, 0.5);
    EXPECT_EQ(c->initialOrigin, std::make_pair(0, -900));
    EXPECT_TRUE(c->startMirrored);
    const SimulatedDisplayFaults& f = c->faults;
    EXPECT_EQ(f.missingClasses, std::vector<std::string>{"CGVirtualDisplayMode"});
    // The flags share one check, so a failure here does not say which key was lost.
    EXPECT_TRUE(f.initRefused && f.applySettingsRefused && f.displayIDZero && f.neverOnline &&
                f.stayMirrored && f.noHiDPIModes && f.modeChangeIgnored && f.modeListUnavailable &&
                f.failBegin && f.nullConfiguration && f.failMirror && f.failMode && f.failOrigin &&
                f.failComplete);
    EXPECT_EQ(f.originDriftX, 2);
    EXPECT_EQ(f.originDriftY, -3);
    EXPECT_EQ(f.rejectedOrigins.size(), 2u);
    ASSERT_EQ(c->userEvents.size(), 1u);
    EXPECT_EQ(c->userEvents[0].action, platform::SimulatedUserEvent::Action::move);
    EXPECT_EQ(c->userEvents[0].x, 1);

    auto empty = SimulatedDisplayConfig::parse("{}", &error);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, SimulatedDisplayConfig{});
    // An explicit null differs from a missing key: null means no main display, while leaving the
    // key out keeps the default one.
    auto noMain = SimulatedDisplayConfig::parse(R"({"mainDisplay": null})", &error);
    ASSERT_TRUE(noMain);
    EXPECT_FALSE(noMain->hasMainDisplay);
}

TEST(SimulatedDisplayConfigTest, BadConfigIsOneClearLine) {
    // Pairs a bad configuration with a fragment its message must contain, mostly the path of the
    // offending value. For bounds [0, 0, 0, 900] that is mainDisplay.bounds[2], the zero width.
    struct Case {
        const char* json;
        const char* mentions;
    } cases[] = {
        {"{", "not valid JSON"},
        {"[]", "must be an object"},
        {R"({"onlineDelai": 1})", "unknown key \"onlineDelai\""},
        {R"({"onlineDelay": -1})", "onlineDelay"},
        {R"({"onlineDelay": "1"})", "onlineDelay"},
        {R"({"startMirrored": 1})", "startMirrored"},
        {R"({"mainDisplay": {"bounds": [0, 0, 0, 900]}})", "mainDisplay.bounds[2]"},
        {R"({"mainDisplay": {"bounds": [0, 0, 1440]}})", "mainDisplay.bounds"},
        {R"({"mainDisplay": {"size": 1}})", "unknown key \"size\""},
        {R"({"firstDisplayID": 1})", "firstDisplayID"},
        {R"({"initialOrigin": [1, 2.5]})", "initialOrigin[1]"},
        {R"({"faults": {"neverOnline": "yes"}})", "faults.neverOnline"},
        {R"({"faults": {"slow": true}})", "unknown key \"slow\""},
        {R"({"online\nDelay": 1})", "unknown key \"online\\nDelay\""},
        {R"({"faults": {"missingClasses": ["NSWindow"]}})", "faults.missingClasses"},
        {R"({"faults": {"rejectedOrigins": [[1]]}})", "faults.rejectedOrigins[0]"},
        {R"({"userEvents": [{"action": "mirror"}]})", "needs \"at\""},
        {R"({"userEvents": [{"at": 1, "action": "explode"}]})", "userEvents[0].action"},
        {R"({"userEvents": [{"at": 1, "action": "move", "x": 1}]})", "needs \"y\""},
        {R"({"userEvents": [{"at": 1, "action": "setMode", "width": 0, "height": 1}]})",
         "userEvents[0].width"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        std::string error;
        EXPECT_FALSE(SimulatedDisplayConfig::parse(c.json, &error));
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
        // With a start position of 0, rfind can only match at the beginning, so this tests for the
        // prefix.
        EXPECT_EQ(error.rfind("QVD_SIM_CONFIG: ", 0), 0u) << error;
        // The key holding a JSON newline escape is the hard case: parsing turns it into a real
        // line break, which the message has to write as an escape again to stay on one line.
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

TEST(SimulatedDisplayConfigTest, SettingHoldsJsonOrAPath) {
    std::string error;
    // A setting that is absent gives the defaults and is not an error.
    auto defaults = SimulatedDisplayConfig::fromSetting(std::nullopt, &error);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(*defaults, SimulatedDisplayConfig{});

    auto inline_ = SimulatedDisplayConfig::fromSetting(R"({"onlineDelay": 2})", &error);
    ASSERT_TRUE(inline_);
    EXPECT_EQ(inline_->onlineDelay, 2);

    // The process ID keeps test runs that share the temporary directory from overwriting each
    // other's file.
    std::string path = ::testing::TempDir() + "sim-config-" + std::to_string(getpid()) + ".json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read below.
    std::ofstream(path) << R"({"startMirrored": true})";
    // A leading @ marks the rest of the setting as a file path rather than JSON text.
    auto fromFile = SimulatedDisplayConfig::fromSetting("@" + path, &error);
    // Removed before the assertion, which would leave the test on failure and the file behind.
    std::remove(path.c_str());
    ASSERT_TRUE(fromFile) << error;
    EXPECT_TRUE(fromFile->startMirrored);

    EXPECT_FALSE(SimulatedDisplayConfig::fromSetting("@/nonexistent/sim.json", &error));
    // The whole message is pinned: the path appears in quotes and without its @ marker.
    EXPECT_EQ(error, "QVD_SIM_CONFIG: cannot read \"/nonexistent/sim.json\"");
    EXPECT_FALSE(SimulatedDisplayConfig::fromSetting("", &error));
}

}  // namespace
