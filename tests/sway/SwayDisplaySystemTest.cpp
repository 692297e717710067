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

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "display/QVDVirtualDisplayHandle.h"
#include "engine/VirtualDisplayEngine.h"
#include "json/Json.h"
#include "platform/displaykit/OwnedOutputRecord.h"
#include "platform/linux/dispatch/LinuxWaiter.h"
#include "platform/linux/sys/ProcFacts.h"
#include "platform/sway/SwayDisplaySystem.h"
#include "support/EngineTestHarness.h"
#include "support/HeadlessSway.h"
#include "support/ScratchHome.h"

namespace {

using platform::DisplayStatus;
using platform::SwayDisplaySystem;
using testsupport::HeadlessSway;
using testsupport::SwayOutputState;
using namespace std::chrono_literals;

constexpr uint32_t kSerial = 1364525057;

// A process running this very program, as a second helper would; it waits until it is
// killed, by pid, when the object goes (also when a test fails).
class Keeper {
  public:
    Keeper() {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (;;)
                ::pause();
        }
    }
    ~Keeper() { end(); }
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;
    pid_t pid() const { return pid_; }
    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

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
        options.recordPath = recordPath();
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

    // Every output name the record holds, whoever keeps it.
    std::set<std::string> recorded() const {
        std::set<std::string> names;
        auto doc = json::Document::parse(readFile(recordPath()));
        if (!doc)
            return names;
        std::vector<json::Value> pending{doc->root()};
        while (!pending.empty()) {
            const json::Value v = pending.back();
            pending.pop_back();
            if (v.kind() == json::Kind::object) {
                for (const auto& [key, member] : v.members()) {
                    if (key == "outputs") {
                        for (const json::Value& n : member.elements())
                            names.insert(std::string(n.asString().value_or("")));
                    } else {
                        pending.push_back(member);
                    }
                }
            } else if (v.kind() == json::Kind::array) {
                for (const json::Value& e : v.elements())
                    pending.push_back(e);
            }
        }
        return names;
    }

    // The record rewritten as someone else might: every list of outputs names `names`, and,
    // when given, every keeper is `keeper` (pid, start time).
    void tamperRecord(const std::vector<std::string>& names,
                      std::optional<std::pair<pid_t, uint64_t>> keeper = {}) {
        std::string list;
        for (const std::string& n : names)
            list += (list.empty() ? "\"" : ",\"") + n + "\"";
        std::string text = readFile(recordPath());
        ASSERT_NE(text.find("\"outputs\""), std::string::npos) << text;
        text = std::regex_replace(text, std::regex(R"("outputs"\s*:\s*\[[^\]]*\])"),
                                  "\"outputs\":[" + list + "]");
        if (keeper) {
            text = std::regex_replace(text, std::regex(R"("helperPid"\s*:\s*[0-9]+)"),
                                      "\"helperPid\":" + std::to_string(keeper->first));
            text = std::regex_replace(text, std::regex(R"("helperStartTime"\s*:\s*[0-9]+)"),
                                      "\"helperStartTime\":" + std::to_string(keeper->second));
        }
        writeFile(recordPath(), text);
    }

    // The main output as its configuration put it.
    void expectMainUntouched() {
        const SwayOutputState main = state("HEADLESS-1");
        EXPECT_EQ(main.pixelWidth, 1440);
        EXPECT_EQ(main.pixelHeight, 900);
        EXPECT_EQ(main.x, 0);
        EXPECT_EQ(main.y, 0);
    }

    // The record: in a folder of our own (sway's may belong to the user it runs as).
    std::string recordPath() const { return recordDir_.path() + "/record.json"; }

    // A parked spare, as sway shows it: 1x1 inside the main output's bottom-right pixel,
    // holding only the workspace sway must give every output, under a name no numbered
    // switch reaches; neither `workspace 2` nor a direction from the main output leads there.
    void expectParked(const std::string& name) {
        auto o = sway_->output(name);
        ASSERT_TRUE(o) << "the spare " << name << " went away";
        EXPECT_EQ(o->pixelWidth, 1);
        EXPECT_EQ(o->pixelHeight, 1);
        EXPECT_EQ(o->x, 1439);
        EXPECT_EQ(o->y, 899);
        auto workspaces = sway_->workspaces();
        ASSERT_TRUE(workspaces);
        for (const auto& w : *workspaces) {
            if (w.output == name) {
                EXPECT_EQ(w.name, "__qvd-spare-" + name) << "a workspace a user reaches";
            }
        }
        ASSERT_EQ(sway_->swaymsg({"focus", "output", "HEADLESS-1"}).exitCode, 0);
        ASSERT_EQ(sway_->swaymsg({"workspace", "2"}).exitCode, 0);
        EXPECT_NE(sway_->focusedOutput(), name) << "workspace 2 went to the spare";
        for (const char* direction : {"right", "down", "left", "up"}) {
            ASSERT_EQ(sway_->swaymsg({"focus", "output", "HEADLESS-1"}).exitCode, 0);
            ASSERT_EQ(sway_->swaymsg({"focus", "output", direction}).exitCode, 0);
            EXPECT_NE(sway_->focusedOutput(), name) << "focus output " << direction;
        }
    }

    // On a sway with `unplug` the output is gone; on one without it, parked as the spare.
    void expectRemoved(const std::string& name) {
        auto o = sway_->output(name);
        if (system_->unplugSupported() == true) {
            EXPECT_FALSE(o) << name << " still there after unplug";
            return;
        }
        expectParked(name);
        EXPECT_EQ(system_->spareOutputs(), std::vector<std::string>{name});
    }

    std::shared_ptr<platform::LinuxWaiter> waiter_ = std::make_shared<platform::LinuxWaiter>();
    testsupport::ScratchFolder recordDir_{"sway-record"};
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
    expectParked(heldName);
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
    std::filesystem::remove(recordPath());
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

// The display's workspace, its windows and the user's focus go to the main display on
// release; what sway must leave on the spare is a workspace nobody reaches by number, and
// reused, the spare's workspace gets a number again.
TEST_F(SwayDisplaySystemTest, AReleasedDisplaysWorkspacesGoToTheMainDisplay) {
    auto handle = create(1280, 800, true, 60, "right");
    ASSERT_TRUE(handle);
    const std::string name = nameOf(handle->displayID);
    ASSERT_EQ(sway_->swaymsg({"focus", "output", name}).exitCode, 0);
    ASSERT_EQ(sway_->focusedOutput(), name);
    std::set<std::string> onDisplay;
    for (const auto& w : sway_->workspaces().value_or(std::vector<testsupport::SwayWorkspaceState>{})) {
        if (w.output == name)
            onDisplay.insert(w.name);
    }
    ASSERT_FALSE(onDisplay.empty());

    handle->invalidate();
    if (system_->unplugSupported() == true)
        GTEST_SKIP() << "this sway unplugs outputs; nothing is parked";
    EXPECT_EQ(sway_->focusedOutput(), "HEADLESS-1") << "focus stayed on the spare";
    for (const auto& w : sway_->workspaces().value_or(std::vector<testsupport::SwayWorkspaceState>{})) {
        if (onDisplay.count(w.name)) {
            EXPECT_EQ(w.output, "HEADLESS-1") << w.name << " stayed on the spare";
        }
    }
    expectParked(name);

    auto again = create(1440, 900, false, 60, "right");
    ASSERT_TRUE(again);
    ASSERT_EQ(nameOf(again->displayID), name);
    for (const auto& w : sway_->workspaces().value_or(std::vector<testsupport::SwayWorkspaceState>{})) {
        if (w.output == name) {
            EXPECT_FALSE(w.name.starts_with("__")) << w.name;
            EXPECT_NE(w.name.find_first_of("0123456789"), std::string::npos) << w.name;
        }
    }
}

// A window on a display that is let go comes to the main display with its workspace, at a
// size one can see, and a window opened afterwards opens there too, never on the spare.
TEST_F(SwayDisplaySystemTest, WindowsOfAReleasedDisplayComeToTheMainDisplay) {
    if (testsupport::runProcess({"sh", "-c", "command -v zenity"}).exitCode != 0)
        GTEST_SKIP() << "no zenity to open a window with";
    auto handle = create(1280, 800, true, 60, "right");
    ASSERT_TRUE(handle);
    const std::string name = nameOf(handle->displayID);
    ASSERT_EQ(sway_->swaymsg({"focus", "output", name}).exitCode, 0);

    testsupport::SpawnOptions options;
    options.extraEnv = sway_->environment();
    options.extraEnv.emplace_back("GDK_BACKEND", "wayland");
    options.unsetEnv = {"DISPLAY"};
    auto window = [&](const std::string& text) {
        return testsupport::SpawnedProcess::start({"zenity", "--info", "--text", text}, options);
    };
    // The windows sway shows now, once `count` of them are there (bounded).
    auto windowsOnce = [&](size_t count) {
        std::vector<testsupport::SwayWindowState> now;
        for (int i = 0; i < 1000; ++i) {
            now = sway_->windows().value_or(std::vector<testsupport::SwayWindowState>{});
            if (now.size() >= count)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return now;
    };
    auto first = window("on the display");
    ASSERT_TRUE(first);
    auto shown = windowsOnce(1);
    ASSERT_EQ(shown.size(), 1u) << "zenity showed no window";
    EXPECT_EQ(shown[0].output, name);

    handle->invalidate();
    if (system_->unplugSupported() == true)
        GTEST_SKIP() << "this sway unplugs outputs; nothing is parked";
    auto second = window("after the release");
    ASSERT_TRUE(second);
    shown = windowsOnce(2);
    ASSERT_EQ(shown.size(), 2u);
    for (const auto& w : shown) {
        SCOPED_TRACE(w.workspace);
        EXPECT_EQ(w.output, "HEADLESS-1");
        EXPECT_GT(w.width, 1);
        EXPECT_GT(w.height, 1);
        EXPECT_GE(w.x, 0);
        EXPECT_GE(w.y, 0);
        EXPECT_LE(w.x + w.width, 1440);
        EXPECT_LE(w.y + w.height, 900);
    }
}

// The workspace sway must leave on a spare does not keep the focus: `workspace next` and
// `prev` walk past it, and a `focus output` that wraps around from a display (to the farthest
// output the other way, which the spare in the main output's corner is) ends elsewhere.
TEST_F(SwayDisplaySystemTest, TheFocusDoesNotStayOnASpare) {
    auto spare = create(1280, 800, true, 60, "left");
    auto display = create(1280, 800, true, 60, "right");
    ASSERT_TRUE(spare && display);
    const std::string spareName = nameOf(spare->displayID);
    const std::string displayName = nameOf(display->displayID);
    spare->invalidate();
    if (system_->unplugSupported() == true)
        GTEST_SKIP() << "this sway unplugs outputs; nothing is parked";
    for (int i = 0; i < 500 && !system_->spareGuardWatching(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(system_->spareGuardWatching());

    // Where the focus rests once the guard has had its say.
    auto settled = [&] {
        std::string focused = sway_->focusedOutput();
        for (int i = 0; i < 200 && focused == spareName; ++i) {
            std::this_thread::sleep_for(10ms);
            focused = sway_->focusedOutput();
        }
        return focused;
    };
    for (const char* step : {"next", "prev"}) {
        SCOPED_TRACE(step);
        ASSERT_EQ(sway_->swaymsg({"focus", "output", "HEADLESS-1"}).exitCode, 0);
        std::set<std::string> visited;
        for (int i = 0; i < 6; ++i) {
            ASSERT_EQ(sway_->swaymsg({"workspace", step}).exitCode, 0);
            const std::string focused = settled();
            EXPECT_NE(focused, spareName);
            visited.insert(focused);
        }
        EXPECT_TRUE(visited.count("HEADLESS-1"));
        EXPECT_TRUE(visited.count(displayName)) << "stuck before the spare";
    }
    ASSERT_EQ(sway_->swaymsg({"focus", "output", displayName}).exitCode, 0);
    ASSERT_EQ(sway_->swaymsg({"focus", "output", "right"}).exitCode, 0);
    EXPECT_NE(settled(), spareName);
    EXPECT_GE(system_->spareGuardMoves(), 1u) << "the focus never reached the spare";
}

// A second helper beside a running one notes its own outputs beside the first one's: when
// it quits, every output but the main one and the first helper's display is parked and
// recorded, and the first helper reuses it rather than make one more. Nor does its display
// go over the first one's.
TEST_F(SwayDisplaySystemTest, ASecondHelperThatQuitsLeavesItsOutputsParkedAndRecorded) {
    Keeper firstKeeper;
    Keeper secondKeeper;
    ASSERT_GT(firstKeeper.pid(), 0);
    ASSERT_GT(secondKeeper.pid(), 0);
    system_ = makeSystem({}, firstKeeper.pid());
    ASSERT_TRUE(system_);
    auto firstDisplay = create(1280, 800, true, 60, "right");
    ASSERT_TRUE(firstDisplay);
    const std::string firstName = nameOf(firstDisplay->displayID);

    auto second = makeSystem({}, secondKeeper.pid());
    ASSERT_TRUE(second);
    auto over = QVDVirtualDisplayHandle::createWithName(backend(second), std::nullopt, 1280, 800,
                                                        true, 60, kSerial, "right", nullptr);
    EXPECT_FALSE(over) << "placed over the first helper's display";
    EXPECT_EQ(state(firstName).x, 1440);
    auto secondDisplay = QVDVirtualDisplayHandle::createWithName(
        backend(second), std::nullopt, 1440, 900, false, 60, kSerial, "left", nullptr);
    ASSERT_TRUE(secondDisplay);
    const std::string secondName = second->outputName(secondDisplay->displayID).value_or("");
    EXPECT_EQ(state(secondName).x, -1440);
    EXPECT_TRUE(recorded().count(secondName)) << readFile(recordPath());

    // It quits: its display goes, the process ends.
    secondDisplay.reset();
    over.reset();
    second.reset();
    secondKeeper.end();
    const auto all = sway_->outputs();
    ASSERT_TRUE(all);
    const std::set<std::string> inRecord = recorded();
    for (const auto& o : *all) {
        if (o.name == "HEADLESS-1" || o.name == firstName)
            continue;
        SCOPED_TRACE(o.name);
        EXPECT_TRUE(inRecord.count(o.name)) << "not recorded: " << readFile(recordPath());
        expectParked(o.name);
    }
    EXPECT_EQ(state(firstName).pixelWidth, 2560);

    // The first helper's next display takes what the second one left.
    const size_t count = all->size();
    auto more = create(1280, 800, false, 60, "left");
    ASSERT_TRUE(more);
    EXPECT_EQ(sway_->outputs()->size(), count) << "made an output while one was left over";
}

// Records others could write: in a folder open to others (another user planted the record,
// and a link where a writer with a fixed temporary name would write), or owned by another
// user in our own folder. Neither is read, none is written through, and nothing is parked.
TEST_F(SwayDisplaySystemTest, ARecordOthersCouldWriteIsNotTrusted) {
    testsupport::ScratchFolder elsewhere("victim");
    const std::string victim = elsewhere.path() + "/victim";
    for (bool openFolder : {true, false}) {
        SCOPED_TRACE(openFolder ? "folder open to others" : "record of another user");
        auto held = create(1280, 800, true, 60, "right");
        ASSERT_TRUE(held);
        const std::string heldName = nameOf(held->displayID);
        system_.reset();  // `held` outlives its helper
        ASSERT_NO_FATAL_FAILURE(tamperRecord({"HEADLESS-1", heldName}));
        ASSERT_EQ(::chown(recordPath().c_str(), 65534, 65534), 0);
        writeFile(victim, "victim");
        if (openFolder) {
            ASSERT_EQ(::chmod(recordDir_.path().c_str(), 0777), 0);
            std::filesystem::create_symlink(victim, recordPath() + ".tmp");
        }
        const std::string planted = readFile(recordPath());

        system_ = makeSystem();
        ASSERT_TRUE(system_);
        expectMainUntouched();
        EXPECT_EQ(state(heldName).pixelWidth, 2560) << "taken back on another user's word";
        // A display made and dropped: written, where the folder is ours alone.
        auto next = create(1280, 800, false, 60, "bottom");
        ASSERT_TRUE(next);
        next.reset();
        EXPECT_EQ(readFile(victim), "victim") << "written through the link";
        expectMainUntouched();
        if (openFolder) {
            EXPECT_EQ(readFile(recordPath()), planted) << "written in a folder open to others";
        } else {
            struct stat st{};
            ASSERT_EQ(::stat(recordPath().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, ::geteuid()) << "the other user's record was kept";
        }
        held->virtualDisplayObject.reset();  // its helper is gone: nothing is removed
        held.reset();
        system_.reset();
        std::filesystem::remove(recordPath() + ".tmp");
        std::filesystem::remove(recordPath());
        ASSERT_EQ(::chmod(recordDir_.path().c_str(), 0700), 0);
        // The next case starts from a clean sway state of its own.
        ASSERT_EQ(sway_->swaymsg({"output", heldName, "mode", "1x1@60Hz"}).exitCode, 0);
        system_ = makeSystem();
        ASSERT_TRUE(system_);
    }
}

// Our own record, for this sway, naming the main output (or the configured one), or kept by
// a live process that is no helper (pid 1 with its real start time).
TEST_F(SwayDisplaySystemTest, ARecordNamesOnlyOutputsThatMayBeTakenBack) {
    ASSERT_EQ(sway_->swaymsg({"create_output"}).exitCode, 0);
    ASSERT_EQ(sway_->swaymsg({"output HEADLESS-2 mode 1000x600@60Hz position 3000 0"}).exitCode, 0);
    for (const char* configuredMain : {"", "HEADLESS-2"}) {
        SCOPED_TRACE(std::string("configured main: ") + configuredMain);
        const std::optional<std::string> main =
            *configuredMain ? std::optional<std::string>(configuredMain) : std::nullopt;
        system_ = makeSystem(main);
        ASSERT_TRUE(system_);
        auto held = create(1280, 800, true, 60, "bottom");
        ASSERT_TRUE(held);
        const std::string heldName = nameOf(held->displayID);
        system_.reset();
        ASSERT_NO_FATAL_FAILURE(tamperRecord({main.value_or("HEADLESS-1"), heldName}));
        system_ = makeSystem(main);
        ASSERT_TRUE(system_);
        expectMainUntouched();
        const SwayOutputState other = state("HEADLESS-2");
        EXPECT_EQ(other.pixelWidth, 1000);
        EXPECT_EQ(other.x, 3000);
        // What the record may name is taken back.
        EXPECT_EQ(state(heldName).pixelWidth, 1);
        held->virtualDisplayObject.reset();
        held.reset();
    }

    // Kept by pid 1: no helper, so each helper after it takes its outputs back instead of
    // leaving one more behind.
    system_ = makeSystem();
    const size_t count = sway_->outputs()->size();
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        auto held = create(1280, 800, true, 60, "right");
        ASSERT_TRUE(held);
        const std::string heldName = nameOf(held->displayID);
        auto object = held->virtualDisplayObject;
        held.reset();
        system_.reset();
        ASSERT_NO_FATAL_FAILURE(
            tamperRecord({heldName}, std::make_pair(pid_t{1}, platform::processStartTime(1))));
        system_ = makeSystem();
        ASSERT_TRUE(system_);
        EXPECT_EQ(state(heldName).pixelWidth, 1) << "left to pid 1";
        EXPECT_LE(sway_->outputs()->size(), count + 1);
    }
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
