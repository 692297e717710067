// The sway backend on a real headless sway: the display handle makes, places, resizes and
// drops outputs, and every check reads the compositor's own state (swaymsg, grim), never the
// backend's answers. Also: the seam operations sway has no counterpart for, identifiers, the
// main display's choice and origin, spares on a sway without `unplug`, a restarted helper
// taking its outputs back, the compositor going away, and a lease running out on an engine
// whose clock the test moves.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "display/QVDVirtualDisplayHandle.h"
#include "engine/VirtualDisplayEngine.h"
#include "platform/linux/dispatch/LinuxWaiter.h"
#include "platform/linux/sys/ProcFacts.h"
#include "platform/sway/SwayDisplaySystem.h"
#include "support/EngineTestHarness.h"
#include "support/HeadlessSway.h"

namespace {

using platform::DisplayStatus;
using platform::SwayDisplaySystem;
using testsupport::HeadlessSway;
using testsupport::SwayOutputState;
using namespace std::chrono_literals;

constexpr uint32_t kSerial = 1364525057;

class SwayDisplaySystemTest : public ::testing::Test {
  protected:
    void SetUp() override { startSway({}); }

    void startSway(testsupport::HeadlessSwayOptions options) {
        std::string why;
        sway_ = HeadlessSway::start(std::move(options), &why);
        ASSERT_TRUE(sway_) << why;
        system_ = makeSystem();
        ASSERT_TRUE(system_);
    }

    std::shared_ptr<SwayDisplaySystem> makeSystem(std::optional<std::string> mainOutput = {},
                                                  pid_t helperPid = 0) {
        SwayDisplaySystem::Options options;
        options.helperPid = helperPid;
        options.socketPath = sway_->swaySocket();
        options.mainOutput = std::move(mainOutput);
        options.recordPath = sway_->root() + "/record.json";
        options.reconnectInterval = 0ms;
        std::string error;
        auto system = SwayDisplaySystem::create(waiter_, options, &error);
        EXPECT_TRUE(system) << error;
        return system;
    }

    DisplayBackend backend(const std::shared_ptr<SwayDisplaySystem>& system) const {
        return DisplayBackend{system, system, waiter_};
    }

    std::shared_ptr<QVDVirtualDisplayHandle> create(int64_t w, int64_t h, bool hiDPI, double rate,
                                                    const std::string& arrangement,
                                                    DisplayError* error = nullptr) {
        return QVDVirtualDisplayHandle::createWithName(backend(system_), std::nullopt, w, h, hiDPI,
                                                       rate, kSerial, arrangement, error);
    }

    // The compositor's view of one output; fails the test when it is not there.
    SwayOutputState state(const std::string& name) {
        auto o = sway_->output(name);
        EXPECT_TRUE(o) << name << " is not among sway's outputs";
        return o.value_or(SwayOutputState{});
    }

    std::string nameOf(uint32_t display) { return system_->outputName(display).value_or(""); }

    // On a sway with `unplug` the output is gone; on one without it, parked as the spare.
    void expectRemoved(const std::string& name) {
        auto o = sway_->output(name);
        if (system_->unplugSupported() == true) {
            EXPECT_FALSE(o) << name << " still there after unplug";
            return;
        }
        ASSERT_TRUE(o) << "the spare " << name << " went away";
        EXPECT_EQ(o->pixelWidth, 1);
        EXPECT_EQ(o->pixelHeight, 1);
        EXPECT_EQ(o->x, 1440);  // the main display's bottom-right corner
        EXPECT_EQ(o->y, 900);
        EXPECT_EQ(system_->spareOutputs(), std::vector<std::string>{name});
    }

    std::shared_ptr<platform::LinuxWaiter> waiter_ = std::make_shared<platform::LinuxWaiter>();
    std::unique_ptr<HeadlessSway> sway_;
    std::shared_ptr<SwayDisplaySystem> system_;
};

TEST_F(SwayDisplaySystemTest, AHiDPIDisplayIsARealOutputRightOfTheMainOne) {
    DisplayError error;
    auto handle = create(1280, 800, true, 60, "right", &error);
    ASSERT_TRUE(handle) << error.value_or("no code");
    EXPECT_NE(handle->displayID, 0u);
    EXPECT_EQ(handle->pixelWidth, 2560);

    const std::string name = nameOf(handle->displayID);
    ASSERT_TRUE(name.starts_with("HEADLESS-")) << name;
    const SwayOutputState o = state(name);
    EXPECT_TRUE(o.active);
    EXPECT_EQ(o.pixelWidth, 2560);
    EXPECT_EQ(o.pixelHeight, 1600);
    EXPECT_EQ(o.scale, 2.0);
    EXPECT_EQ(o.refreshMilliHz, 60000);
    EXPECT_EQ(o.width, 1280);
    EXPECT_EQ(o.height, 800);
    EXPECT_EQ(o.x, 1440);
    EXPECT_EQ(o.y, 50);
    // The main output stayed where its configuration put it.
    const SwayOutputState main = state("HEADLESS-1");
    EXPECT_EQ(main.x, 0);
    EXPECT_EQ(main.y, 0);

    auto image = sway_->capture(name);
    ASSERT_TRUE(image) << "grim could not capture " << name;
    EXPECT_EQ(image->width, 2560);
    EXPECT_EQ(image->height, 1600);
}

TEST_F(SwayDisplaySystemTest, ResizesArrangementsAndRatesInPlace) {
    auto handle = create(1280, 800, true, 60, "right");
    ASSERT_TRUE(handle);
    const uint32_t id = handle->displayID;
    const std::string name = nameOf(id);
    struct Step {
        int64_t w, h;
        bool hiDPI;
        double rate;
        const char* arrangement;
        int64_t x, y, pixelWidth, scale, milliHz;
    };
    const Step steps[] = {
        {1440, 900, true, 60, "right", 1440, 0, 2880, 2, 60000},
        {1280, 800, true, 30, "right", 1440, 50, 2560, 2, 30000},
        {1280, 800, true, 60, "bottom", 80, 900, 2560, 2, 60000},
        {1280, 800, true, 60, "left", -1280, 50, 2560, 2, 60000},
        {1280, 800, true, 60, "top", 80, -800, 2560, 2, 60000},
        {1920, 1080, false, 60, "right", 1440, -90, 1920, 1, 60000},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " " + s.arrangement + " @" +
                     std::to_string(s.rate));
        DisplayError error;
        ASSERT_TRUE(
            handle->reconfigureWithLogicalWidth(s.w, s.h, s.hiDPI, s.rate, s.arrangement, &error))
            << error.value_or("no code");
        EXPECT_EQ(handle->displayID, id);
        const SwayOutputState o = state(name);
        EXPECT_EQ(o.x, s.x);
        EXPECT_EQ(o.y, s.y);
        EXPECT_EQ(o.width, s.w);
        EXPECT_EQ(o.height, s.h);
        EXPECT_EQ(o.pixelWidth, s.pixelWidth);
        EXPECT_EQ(o.scale, static_cast<double>(s.scale));
        EXPECT_EQ(o.refreshMilliHz, s.milliHz);
        const SwayOutputState main = state("HEADLESS-1");
        EXPECT_EQ(main.x, 0);
        EXPECT_EQ(main.y, 0);
    }
    // Refused, not corrected: the previous geometry stays in force.
    DisplayError error;
    EXPECT_FALSE(handle->reconfigureWithLogicalWidth(2000, 1500, true, 60, "right", &error));
    EXPECT_EQ(error, "resize_kept_previous");
    EXPECT_EQ(state(name).pixelWidth, 1920);
}

TEST_F(SwayDisplaySystemTest, ADroppedDisplayIsUnpluggedOrParkedAndItsOutputReused) {
    auto first = create(1280, 800, true, 60, "right");
    ASSERT_TRUE(first);
    const uint32_t firstID = first->displayID;
    const std::string name = nameOf(firstID);
    first->invalidate();
    ASSERT_TRUE(system_->unplugSupported().has_value()) << "removal did not try unplug";
    expectRemoved(name);

    // Out of every list the backend reports.
    std::vector<uint32_t> online;
    ASSERT_EQ(system_->getOnlineDisplayList(32, &online), DisplayStatus::success);
    EXPECT_EQ(online, std::vector<uint32_t>{system_->mainDisplayID()});
    EXPECT_FALSE(system_->isOnline(firstID));

    const size_t outputsBefore = sway_->outputs()->size();
    auto second = create(1440, 900, false, 60, "bottom");
    ASSERT_TRUE(second);
    EXPECT_NE(second->displayID, firstID) << "an identifier came back";
    const std::string secondName = nameOf(second->displayID);
    if (system_->unplugSupported() == false) {
        EXPECT_EQ(secondName, name) << "the spare was not reused";
        EXPECT_EQ(sway_->outputs()->size(), outputsBefore);
        EXPECT_TRUE(system_->spareOutputs().empty());
    }
    const SwayOutputState o = state(secondName);
    EXPECT_EQ(o.pixelWidth, 1440);
    EXPECT_EQ(o.x, 0);
    EXPECT_EQ(o.y, 900);
}

TEST_F(SwayDisplaySystemTest, ARestartedHelperTakesItsOutputsBack) {
    // One display dropped (a spare, on a sway without unplug), one left behind by a
    // helper that died holding it.
    auto held = create(1280, 800, true, 60, "right");
    ASSERT_TRUE(held);
    const std::string heldName = nameOf(held->displayID);
    auto dropped = create(1280, 800, true, 60, "left");
    ASSERT_TRUE(dropped);
    const std::string droppedName = nameOf(dropped->displayID);
    ASSERT_NE(heldName, droppedName);
    dropped->invalidate();
    const size_t outputs = sway_->outputs()->size();

    system_.reset();  // the helper is gone; `held` outlives it and removes nothing
    EXPECT_EQ(state(heldName).pixelWidth, 2560);

    system_ = makeSystem();
    ASSERT_TRUE(system_);
    // The left-behind output is parked as a spare at once.
    const SwayOutputState parked = state(heldName);
    EXPECT_EQ(parked.pixelWidth, 1);
    EXPECT_EQ(parked.x, 1440);
    EXPECT_EQ(parked.y, 900);
    std::vector<uint32_t> online;
    ASSERT_EQ(system_->getOnlineDisplayList(32, &online), DisplayStatus::success);
    EXPECT_EQ(online.size(), 1u);

    auto again = create(1280, 800, true, 60, "right");
    ASSERT_TRUE(again);
    auto another = create(1280, 800, true, 60, "left");
    ASSERT_TRUE(another);
    EXPECT_EQ(sway_->outputs()->size(), outputs) << "made outputs instead of taking them back";
    std::set<std::string> names{nameOf(again->displayID), nameOf(another->displayID)};
    EXPECT_TRUE(names.count(heldName));
    if (system_->unplugSupported() != true) {
        EXPECT_TRUE(names.count(droppedName));
    }
}

// A second helper started beside a running one (same compositor, same runtime folder)
// must not take the running one's live outputs for spares, nor write over its record.
TEST_F(SwayDisplaySystemTest, ASecondHelperBesideARunningOneLeavesItsOutputsAlone) {
    auto held = create(1280, 800, true, 60, "right");
    ASSERT_TRUE(held);
    const std::string heldName = nameOf(held->displayID);

    // Another process, as far as the record can tell: the compositor itself.
    auto second = makeSystem({}, sway_->pid());
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->spareOutputs().empty());
    EXPECT_EQ(state(heldName).pixelWidth, 2560) << "the running helper's display was parked";
    auto own = QVDVirtualDisplayHandle::createWithName(backend(second), std::nullopt, 1440, 900,
                                                       false, 60, kSerial, "left", nullptr);
    ASSERT_TRUE(own);
    const std::string ownName = second->outputName(own->displayID).value_or("");
    ASSERT_NE(ownName, heldName);
    own.reset();
    EXPECT_EQ(state(heldName).pixelWidth, 2560);
    EXPECT_EQ(nameOf(held->displayID), heldName);

    // Both end; the next helper takes back what the first one noted.
    system_.reset();
    second.reset();
    system_ = makeSystem();
    ASSERT_TRUE(system_);
    EXPECT_EQ(state(heldName).pixelWidth, 1) << "the first helper's record was lost";
    const auto spares = system_->spareOutputs();
    EXPECT_NE(std::find(spares.begin(), spares.end(), heldName), spares.end());
}

// A helper killed while its parent does not reap it stays a zombie with its pid and start
// time; it keeps nothing, so the next helper takes its outputs back.
TEST_F(SwayDisplaySystemTest, AKilledHelperLeftUnreapedLeavesItsOutputsToTheNext) {
    const pid_t keeper = ::fork();
    ASSERT_GE(keeper, 0);
    if (keeper == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto zombie = [keeper] {
        auto facts = platform::ProcFacts::open(keeper);
        if (!facts)
            return false;
        auto stat = facts->stat();
        return stat && stat->isZombie();
    };
    // The fixture's helper noted itself as the keeper; this one is the keeper instead.
    system_.reset();
    std::filesystem::remove(sway_->root() + "/record.json");
    system_ = makeSystem({}, keeper);
    ASSERT_TRUE(system_);
    auto held = create(1280, 800, true, 60, "right");
    ASSERT_TRUE(held);
    const std::string heldName = nameOf(held->displayID);

    ASSERT_EQ(::kill(keeper, SIGKILL), 0);
    for (int i = 0; i < 500 && !zombie(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(zombie());
    auto next = makeSystem();
    ASSERT_TRUE(next);
    EXPECT_EQ(state(heldName).pixelWidth, 1) << "the dead helper's outputs were not taken back";
    const auto spares = next->spareOutputs();
    EXPECT_NE(std::find(spares.begin(), spares.end(), heldName), spares.end());
    ::waitpid(keeper, nullptr, 0);
}

TEST_F(SwayDisplaySystemTest, WhatSwayCannotDoIsAnsweredAsTheServiceWould) {
    auto handle = create(1280, 800, true, 60, "right");
    ASSERT_TRUE(handle);
    const uint32_t id = handle->displayID;
    const uint32_t main = system_->mainDisplayID();
    ASSERT_NE(main, 0u);
    EXPECT_NE(main, id);
    EXPECT_FALSE(system_->isInMirrorSet(id));
    EXPECT_EQ(system_->mirrorsDisplay(id), 0u);

    std::unique_ptr<platform::DisplayConfiguration> config;
    ASSERT_EQ(system_->beginConfiguration(&config), DisplayStatus::success);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->configureMirrorOfDisplay(id, 0), DisplayStatus::success);
    EXPECT_EQ(config->configureMirrorOfDisplay(id, main), DisplayStatus::notImplemented);
    EXPECT_EQ(config->configureOrigin(999999, 0, 0), DisplayStatus::illegalArgument);
    // A mode of another display is not this display's.
    EXPECT_EQ(config->configureWithDisplayMode(id, system_->copyDisplayMode(main)),
              DisplayStatus::illegalArgument);
    EXPECT_EQ(config->configureOrigin(id, 10, 20), DisplayStatus::success);
    EXPECT_EQ(config->cancel(), DisplayStatus::success);
    EXPECT_EQ(state(nameOf(id)).x, 1440) << "a cancelled transaction changed something";

    ASSERT_EQ(system_->beginConfiguration(&config), DisplayStatus::success);
    EXPECT_EQ(config->configureOrigin(id, 10, 20), DisplayStatus::success);
    EXPECT_EQ(config->complete(platform::ConfigureOption::forAppOnly),
              DisplayStatus::notImplemented);
    EXPECT_EQ(config->complete(platform::ConfigureOption::forSession),
              DisplayStatus::invalidOperation);
    EXPECT_EQ(state(nameOf(id)).x, 1440);

    ASSERT_EQ(system_->beginConfiguration(&config), DisplayStatus::success);
    EXPECT_EQ(config->configureOrigin(id, 1440, 100), DisplayStatus::success);
    EXPECT_EQ(config->complete(platform::ConfigureOption::permanently), DisplayStatus::success);
    EXPECT_EQ(state(nameOf(id)).y, 100);

    // Modes from the applied settings: 1x modes, and the HiDPI ones at their point size;
    // the one that shares its point size with a 1x mode only when asked for.
    auto modes = system_->copyAllDisplayModes(id, false);
    ASSERT_TRUE(modes);
    std::vector<std::string> listed;
    for (const auto& m : *modes)
        listed.push_back(std::to_string(m->width()) + "x" + std::to_string(m->height()) + "/" +
                         std::to_string(m->pixelWidth()));
    EXPECT_EQ(listed,
              (std::vector<std::string>{"1280x800/1280", "640x400/1280", "2560x1600/2560"}));
    auto all = system_->copyAllDisplayModes(id, true);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 4u);

    auto current = system_->copyDisplayMode(id);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->width(), 1280u);
    EXPECT_EQ(current->pixelWidth(), 2560u);
    EXPECT_EQ(current->refreshRate(), 60.0);
}

TEST_F(SwayDisplaySystemTest, OriginsAreRelativeToTheChosenMainDisplay) {
    // An output nobody here made, named as the main display.
    ASSERT_EQ(sway_->swaymsg({"create_output"}).exitCode, 0);
    ASSERT_EQ(sway_->swaymsg({"output HEADLESS-2 mode 1000x600@60Hz position 3000 400"}).exitCode,
              0);
    system_ = makeSystem("HEADLESS-2");
    ASSERT_TRUE(system_);
    const uint32_t main = system_->mainDisplayID();
    EXPECT_EQ(system_->outputName(main), "HEADLESS-2");
    EXPECT_EQ(system_->displayBounds(main), (platform::DisplayRect{0, 0, 1000, 600}));

    std::vector<uint32_t> online;
    ASSERT_EQ(system_->getOnlineDisplayList(32, &online), DisplayStatus::success);
    ASSERT_EQ(online.size(), 2u);
    EXPECT_EQ(online[0], main);
    EXPECT_EQ(system_->displayBounds(online[1]), (platform::DisplayRect{-3000, -400, 1440, 900}));

    auto handle = create(800, 600, false, 60, "top");
    ASSERT_TRUE(handle);
    const SwayOutputState o = state(nameOf(handle->displayID));
    EXPECT_EQ(o.x, 3100);  // centred above 3000..4000
    EXPECT_EQ(o.y, -200);
    EXPECT_EQ(system_->displayBounds(handle->displayID),
              (platform::DisplayRect{100, -600, 800, 600}));
    EXPECT_EQ(state("HEADLESS-2").x, 3000);

    // Without the setting, the first active output the backend did not make.
    auto byDefault = makeSystem();
    ASSERT_TRUE(byDefault);
    EXPECT_EQ(byDefault->outputName(byDefault->mainDisplayID()), "HEADLESS-1");
    // Identifiers are ours: never 0, never shared between outputs.
    std::set<uint32_t> ids(online.begin(), online.end());
    ids.insert(handle->displayID);
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_FALSE(ids.count(0));
}

TEST_F(SwayDisplaySystemTest, TheCompositorGoingAwayLosesTheDisplayAndANewOneServes) {
    auto handle = create(1280, 800, true, 60, "right");
    ASSERT_TRUE(handle);
    const uint32_t id = handle->displayID;
    sway_->crash();

    EXPECT_FALSE(system_->isOnline(id));
    EXPECT_FALSE(system_->isClassAvailable("CGVirtualDisplay"));
    EXPECT_EQ(system_->mainDisplayID(), 0u);
    std::vector<uint32_t> online;
    EXPECT_NE(system_->getOnlineDisplayList(32, &online), DisplayStatus::success);
    DisplayError error;
    EXPECT_FALSE(handle->reconfigureWithLogicalWidth(1440, 900, true, 60, "right", &error));
    EXPECT_EQ(error, "invalid_lease_display");
    EXPECT_FALSE(create(1280, 800, true, 60, "right"));
    handle.reset();  // removing a display of a compositor that is gone does nothing

    std::string why;
    ASSERT_TRUE(sway_->restart(20s, &why)) << why;
    EXPECT_TRUE(system_->isClassAvailable("CGVirtualDisplay"));
    auto next = create(1280, 800, true, 60, "right", &error);
    ASSERT_TRUE(next) << error.value_or("no code");
    EXPECT_NE(next->displayID, id);
    EXPECT_FALSE(system_->isOnline(id));
    const SwayOutputState o = state(nameOf(next->displayID));
    EXPECT_EQ(o.pixelWidth, 2560);
    EXPECT_EQ(o.x, 1440);
}

// A compositor that stops answering (stopped, not gone) is given up on after the exchange's
// bound, and served again once it answers.
TEST_F(SwayDisplaySystemTest, AStalledCompositorIsGivenUpOnAndServedWhenItAnswers) {
    SwayDisplaySystem::Options options;
    options.socketPath = sway_->swaySocket();
    options.timeout = 200ms;
    options.reconnectInterval = 0ms;
    // Every query asks sway, so the first one after the stop already meets it stalled.
    options.snapshotMaxAge = 0;
    std::string error;
    auto system = SwayDisplaySystem::create(waiter_, options, &error);
    ASSERT_TRUE(system) << error;
    auto handle = QVDVirtualDisplayHandle::createWithName(backend(system), std::nullopt, 1280, 800,
                                                          true, 60, kSerial, "right", nullptr);
    ASSERT_TRUE(handle);
    const uint32_t id = handle->displayID;

    ASSERT_EQ(::kill(sway_->pid(), SIGSTOP), 0);
    EXPECT_FALSE(system->isOnline(id));
    EXPECT_EQ(system->mainDisplayID(), 0u);
    ASSERT_EQ(::kill(sway_->pid(), SIGCONT), 0);

    // The same compositor: the display is still ours.
    bool back = false;
    for (int i = 0; i < 200 && !back; ++i) {
        back = system->isOnline(id);
        if (!back)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(back);
    EXPECT_TRUE(handle->reconfigureWithLogicalWidth(1440, 900, true, 60, "right", nullptr));
    EXPECT_EQ(state(system->outputName(id).value_or("")).pixelWidth, 2880);
}

// The engine's lease clock is the test's; the displays are sway's.
TEST_F(SwayDisplaySystemTest, AnExpiredLeaseTakesTheOutputAway) {
    testsupport::EngineTestHarness h;
    auto env = h.environment();
    env.backend = backend(system_);
    h.engine = VirtualDisplayEngine::create(env);

    auto ensured = h.ensure("L", 4242);
    ASSERT_TRUE(ensured.ok) << ensured.error.value_or("");
    ASSERT_TRUE(ensured.activeDisplayID);
    const std::string name = nameOf(*ensured.activeDisplayID);
    EXPECT_EQ(state(name).pixelWidth, 2560);

    h.waiter->advance(19);
    h.engine->checkLeaseLivenessAsync();
    h.settle();
    EXPECT_TRUE(h.engine->snapshotForMenu().hasDisplay) << "gone before its time";
    h.waiter->advance(2);
    h.engine->checkLeaseLivenessAsync();
    h.settle();
    EXPECT_FALSE(h.engine->snapshotForMenu().hasDisplay);
    expectRemoved(name);
}

}  // namespace
