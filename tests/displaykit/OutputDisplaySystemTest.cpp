// The display kit over an in-memory desktop: what every output-driven backend gets from the
// kit (placement through the display layer, one batch per transaction, coordinates relative
// to the main display, spares, the record, the desktop going away), independent of any one
// desktop. The checks read the fake desktop's own state.

#include "platform/displaykit/OutputDisplaySystem.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <utility>

#include "display/QVDVirtualDisplayHandle.h"
#include "json/Json.h"
#include "platform/displaykit/DisplayIdentifierTable.h"
#include "platform/displaykit/OwnedOutputRecord.h"
#include "platform/displaykit/VirtualDisplayModeRule.h"
#include "support/FakeWaiter.h"
#include "support/ScratchHome.h"

namespace {

using platform::DesktopInstance;
using platform::DesktopOutput;
using platform::DisplayStatus;
using platform::DriverStatus;
using platform::OutputChange;
using platform::OutputDisplaySystem;
using platform::OutputMode;

// The desktop the fake driver drives; the test reads and changes it directly.
struct FakeDesktop {
    std::vector<DesktopOutput> outputs;
    bool up = true;
    DesktopInstance instance{"fake-desktop", 4242, 77};
    bool canRemove = true;
    bool lingerOnRemove = false;
    std::optional<uint64_t> generation;
    int listings = 0;
    // A driver that reads the outputs back within each change, and one that reads the
    // desktop itself to apply a batch.
    bool listsWithChanges = false;
    bool readsToApply = false;
    // Someone else's output appears right after the next change read the outputs back (and
    // the generation moves, as the driver hears of it).
    std::optional<DesktopOutput> appearsAfterNextChange;
    std::vector<OutputChange> creates;
    std::vector<std::vector<OutputChange>> batches;
    std::vector<std::string> parked;
    int nextName = 2;
    // Every listing names the outputs we did not make afresh.
    bool renameEveryListing = false;
    int renames = 0;
    // Stopped: every call on the connection, and every new connection, runs into the
    // driver's timeout (the clock moves by `timeout` during the call).
    bool stalled = false;
    double timeout = 3;
    int stalledCalls = 0;
    std::shared_ptr<testsupport::FakeWaiter> clock;

    DesktopOutput* find(const std::string& name) {
        for (auto& o : outputs) {
            if (o.name == name)
                return &o;
        }
        return nullptr;
    }
};

class FakeDriver : public platform::OutputDriver {
  public:
    explicit FakeDriver(std::shared_ptr<FakeDesktop> desktop) : d_(std::move(desktop)) {}

    std::optional<DesktopInstance> connect() override {
        if (!d_->up)
            return std::nullopt;
        // A connection that holds is checked without waiting, stalled or not.
        if (!linked_ && stall())
            return std::nullopt;
        linked_ = true;
        return d_->instance;
    }
    std::optional<std::vector<DesktopOutput>> listOutputs() override {
        if (!d_->up || stall())
            return std::nullopt;
        ++d_->listings;
        if (d_->renameEveryListing) {
            for (DesktopOutput& o : d_->outputs) {
                if (!o.name.starts_with("VIRTUAL-"))
                    o.name = "MAIN-" + std::to_string(++d_->renames);
            }
        }
        return d_->outputs;
    }
    platform::CreatedOutput createOutput(const OutputChange& initial) override {
        if (!d_->up)
            return {DriverStatus::gone, {}};
        d_->creates.push_back(initial);
        DesktopOutput o;
        o.name = "VIRTUAL-" + std::to_string(d_->nextName++);
        o.active = true;
        o.x = 5000;
        o.width = 1920;
        o.height = 1080;
        o.currentMode = OutputMode{1920, 1080, 60};
        d_->outputs.push_back(o);
        return changed(platform::CreatedOutput{DriverStatus::ok, o.name});
    }
    DriverStatus applyOutputs(const std::vector<OutputChange>& changes) override {
        if (!d_->up)
            return DriverStatus::gone;
        d_->batches.push_back(changes);
        for (const OutputChange& c : changes) {
            DesktopOutput* o = d_->find(c.output);
            if (!o)
                return DriverStatus::refused;
            if (c.scale)
                o->scale = static_cast<double>(*c.scale);
            if (c.mode)
                o->currentMode = c.mode;
            if (o->currentMode) {
                o->width = static_cast<int64_t>(
                    std::floor(static_cast<double>(o->currentMode->pixelWidth) / o->scale));
                o->height = static_cast<int64_t>(
                    std::floor(static_cast<double>(o->currentMode->pixelHeight) / o->scale));
            }
            if (c.x)
                o->x = *c.x;
            if (c.y)
                o->y = *c.y;
        }
        return changed(DriverStatus::ok);
    }
    DriverStatus removeOutput(const std::string& name) override {
        if (!d_->up)
            return DriverStatus::gone;
        if (!d_->canRemove)
            return DriverStatus::unsupported;
        if (!d_->lingerOnRemove)
            std::erase_if(d_->outputs, [&](const DesktopOutput& o) { return o.name == name; });
        return changed(DriverStatus::ok);
    }
    DriverStatus parkOutput(const std::string& name, const DesktopOutput*) override {
        if (!d_->up)
            return DriverStatus::gone;
        d_->parked.push_back(name);
        if (DesktopOutput* o = d_->find(name)) {
            o->currentMode = OutputMode{1, 1, 60};
            o->width = o->height = 1;
            o->scale = 1;
        }
        return DriverStatus::ok;
    }
    std::optional<uint64_t> generation() override { return d_->generation; }
    std::optional<std::vector<DesktopOutput>> takeListingOfChange() override {
        return std::exchange(listing_, std::nullopt);
    }
    bool readsDesktopToApply() const override { return d_->readsToApply; }
    platform::DisplayCapture captureOf(const std::string& name) override {
        return platform::DisplayCapture{{{"backend", std::string("fake")}, {"output", name}}};
    }

  private:
    // After a change that went through: its own listing, then what came after it.
    template <typename Status>
    Status changed(Status status) {
        if (d_->listsWithChanges && d_->up)
            listing_ = d_->outputs;
        if (d_->appearsAfterNextChange) {
            d_->outputs.push_back(*d_->appearsAfterNextChange);
            d_->appearsAfterNextChange.reset();
            if (d_->generation)
                ++*d_->generation;
        }
        return status;
    }

    bool stall() {
        if (!d_->stalled)
            return false;
        ++d_->stalledCalls;
        d_->clock->advance(d_->timeout);
        linked_ = false;  // a timed-out exchange leaves the stream out of step
        return true;
    }

    std::shared_ptr<FakeDesktop> d_;
    bool linked_ = false;
    std::optional<std::vector<DesktopOutput>> listing_;
};

constexpr uint32_t kSerial = 1364525057;

class OutputDisplaySystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        DesktopOutput main;
        main.name = "MAIN";
        main.active = true;
        main.x = 100;
        main.y = 50;
        main.width = 1440;
        main.height = 900;
        main.currentMode = OutputMode{1440, 900, 60};
        desktop_->outputs.push_back(main);
        desktop_->clock = waiter_;
        system_ = make();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::shared_ptr<OutputDisplaySystem> make(platform::OutputDisplayOptions options = {}) {
        if (options.recordPath.empty())
            options.recordPath = dir_ + "/record.json";
        options.reconnectInterval = std::chrono::milliseconds(0);
        std::string error;
        auto system = OutputDisplaySystem::create(
            waiter_, std::make_unique<FakeDriver>(desktop_), options, &error);
        EXPECT_TRUE(system) << error;
        return system;
    }

    std::shared_ptr<QVDVirtualDisplayHandle> create(int64_t w, int64_t h, bool hiDPI,
                                                    const std::string& arrangement,
                                                    const std::shared_ptr<OutputDisplaySystem>& on) {
        DisplayError error;
        auto handle = QVDVirtualDisplayHandle::createWithName(
            DisplayBackend{on, on, waiter_}, std::nullopt, w, h, hiDPI, 60, kSerial, arrangement,
            &error);
        EXPECT_TRUE(handle) << error.value_or("no code");
        return handle;
    }
    std::shared_ptr<QVDVirtualDisplayHandle> create(int64_t w, int64_t h, bool hiDPI,
                                                    const std::string& arrangement) {
        return create(w, h, hiDPI, arrangement, system_);
    }

    std::vector<uint32_t> online() {
        std::vector<uint32_t> list;
        EXPECT_EQ(system_->getOnlineDisplayList(32, &list), DisplayStatus::success);
        return list;
    }

    std::string dir_ = [] {
        char pattern[] = "/tmp/qvd-kit-XXXXXX";
        return std::string(::mkdtemp(pattern));
    }();
    std::shared_ptr<testsupport::FakeWaiter> waiter_ = std::make_shared<testsupport::FakeWaiter>();
    std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
    std::shared_ptr<OutputDisplaySystem> system_;
};

TEST_F(OutputDisplaySystemTest, ADisplayIsMadeSizedAndPlacedRelativeToTheMainOutput) {
    auto handle = create(1280, 800, true, "right");
    ASSERT_TRUE(handle);
    // Made with the mode it was about to get, then sized and placed in one batch, the main
    // output's position pinned in it.
    ASSERT_EQ(desktop_->creates.size(), 1u);
    EXPECT_EQ(desktop_->creates[0].mode, (OutputMode{2560, 1600, 60}));
    EXPECT_EQ(desktop_->creates[0].scale, 2);
    ASSERT_EQ(desktop_->batches.size(), 1u);
    const auto& batch = desktop_->batches[0];
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0], (OutputChange{"VIRTUAL-2", OutputMode{2560, 1600, 60}, 2, 1540, 100}));
    EXPECT_EQ(batch[1], (OutputChange{"MAIN", {}, {}, 100, 50}));

    const DesktopOutput* o = desktop_->find("VIRTUAL-2");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->x, 1540);
    EXPECT_EQ(o->y, 100);
    EXPECT_EQ(o->width, 1280);
    EXPECT_EQ(system_->displayBounds(system_->mainDisplayID()),
              (platform::DisplayRect{0, 0, 1440, 900}));
    EXPECT_EQ(system_->displayBounds(handle->displayID),
              (platform::DisplayRect{1440, 50, 1280, 800}));
    EXPECT_EQ(handle->virtualDisplayObject->capture(),
              (platform::DisplayCapture{{{"backend", std::string("fake")},
                                         {"output", std::string("VIRTUAL-2")}}}));
    EXPECT_EQ(system_->outputName(handle->displayID), "VIRTUAL-2");

    handle.reset();
    EXPECT_FALSE(desktop_->find("VIRTUAL-2"));
    EXPECT_EQ(online(), std::vector<uint32_t>{system_->mainDisplayID()});
}

TEST_F(OutputDisplaySystemTest, AnOutputThatCannotBeRemovedIsParkedAndReused) {
    desktop_->canRemove = false;
    auto first = create(1280, 800, true, "right");
    ASSERT_TRUE(first);
    const uint32_t firstID = first->displayID;
    first.reset();
    EXPECT_EQ(desktop_->parked, std::vector<std::string>{"VIRTUAL-2"});
    EXPECT_EQ(system_->spareOutputs(), std::vector<std::string>{"VIRTUAL-2"});
    EXPECT_EQ(online(), std::vector<uint32_t>{system_->mainDisplayID()});
    EXPECT_FALSE(system_->isOnline(firstID));

    auto second = create(1440, 900, false, "bottom");
    ASSERT_TRUE(second);
    EXPECT_NE(second->displayID, firstID);
    EXPECT_EQ(desktop_->creates.size(), 1u) << "made an output instead of reusing the spare";
    EXPECT_EQ(system_->outputName(second->displayID), "VIRTUAL-2");
    EXPECT_TRUE(system_->spareOutputs().empty());
    EXPECT_EQ(desktop_->find("VIRTUAL-2")->width, 1440);
    EXPECT_EQ(desktop_->find("VIRTUAL-2")->y, 950);
}

TEST_F(OutputDisplaySystemTest, ARemovedOutputTheDesktopStillListsIsNoDisplay) {
    desktop_->lingerOnRemove = true;
    const uint32_t main = system_->mainDisplayID();
    auto handle = create(1280, 800, false, "left");
    ASSERT_TRUE(handle);
    handle.reset();
    ASSERT_TRUE(desktop_->find("VIRTUAL-2"));
    EXPECT_EQ(online(), std::vector<uint32_t>{main});
    EXPECT_EQ(system_->mainDisplayID(), main);
    EXPECT_TRUE(system_->spareOutputs().empty());
    std::erase_if(desktop_->outputs, [](const DesktopOutput& o) { return o.name == "VIRTUAL-2"; });
    waiter_->advance(1);
    EXPECT_EQ(online(), std::vector<uint32_t>{main});
}

TEST_F(OutputDisplaySystemTest, TheOutputsAreReadAgainOnlyWhenTheDesktopMayHaveChanged) {
    // A driver that cannot tell: the listing answers for the snapshot's age.
    system_->mainDisplayID();
    int before = desktop_->listings;
    system_->mainDisplayID();
    system_->isOnline(1);
    EXPECT_EQ(desktop_->listings, before);
    waiter_->advance(0.02);
    system_->mainDisplayID();
    EXPECT_EQ(desktop_->listings, before + 1);

    // One that can: read again when its generation moves, however old the listing.
    desktop_->generation = 1;
    system_->mainDisplayID();
    before = desktop_->listings;
    waiter_->advance(10);
    system_->mainDisplayID();
    EXPECT_EQ(desktop_->listings, before);
    desktop_->generation = 2;
    system_->mainDisplayID();
    EXPECT_EQ(desktop_->listings, before + 1);
}

// Before a batch the outputs are listed again, however young the listing: a desktop that
// takes absolute positions would otherwise have the main output put back where it was.
TEST_F(OutputDisplaySystemTest, ABatchPinsTheMainOutputWhereTheDesktopHasItNow) {
    auto handle = create(1280, 800, false, "right");
    ASSERT_TRUE(handle);
    desktop_->find("MAIN")->x = 300;  // moved by someone else, unannounced
    DisplayError error;
    ASSERT_TRUE(handle->reconfigureWithLogicalWidth(1440, 900, false, 60, "right", &error))
        << error.value_or("no code");
    ASSERT_FALSE(desktop_->batches.empty());
    const auto& batch = desktop_->batches.back();
    EXPECT_NE(std::find(batch.begin(), batch.end(), OutputChange{"MAIN", {}, {}, 300, 50}),
              batch.end());
    EXPECT_EQ(desktop_->find("MAIN")->x, 300);
    EXPECT_EQ(desktop_->find("VIRTUAL-2")->x, 1740);
}

// A driver that reads the outputs back within its change and reads the desktop itself to
// apply a batch: a resize lists nothing more, the answers are the change's own listing, and
// what the driver hears of after it is listed again.
TEST_F(OutputDisplaySystemTest, AChangesOwnListingAnswersUntilTheDesktopChangesAgain) {
    desktop_->generation = 1;
    desktop_->listsWithChanges = true;
    desktop_->readsToApply = true;
    auto handle = create(1280, 800, true, "right");
    ASSERT_TRUE(handle);
    const int listings = desktop_->listings;
    DisplayError error;
    ASSERT_TRUE(handle->reconfigureWithLogicalWidth(1440, 900, true, 60, "right", &error))
        << error.value_or("no code");
    EXPECT_EQ(desktop_->listings, listings);
    const DesktopOutput* o = desktop_->find("VIRTUAL-2");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->width, 1440);
    EXPECT_EQ(system_->displayBounds(handle->displayID),
              (platform::DisplayRect{1440, 0, 1440, 900}));
    EXPECT_EQ(online(), (std::vector<uint32_t>{system_->mainDisplayID(), handle->displayID}));

    // Someone else's output, made right after the next change read the outputs back.
    DesktopOutput other;
    other.name = "OTHER";
    other.active = true;
    other.x = -1820;
    other.y = 50;
    other.width = 1920;
    other.height = 1080;
    other.currentMode = OutputMode{1920, 1080, 60};
    desktop_->appearsAfterNextChange = other;
    ASSERT_TRUE(handle->reconfigureWithLogicalWidth(1280, 800, true, 60, "right", &error))
        << error.value_or("no code");
    const std::vector<uint32_t> now = online();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(system_->outputName(now[2]), "OTHER");
    EXPECT_EQ(system_->displayBounds(now[2]), (platform::DisplayRect{-1920, 0, 1920, 1080}));
    EXPECT_EQ(desktop_->listings, listings + 1);
}

TEST_F(OutputDisplaySystemTest, OutputsLeftByAHelperAreTakenBackOnTheSameDesktopOnly) {
    auto held = create(1280, 800, true, "right");
    ASSERT_TRUE(held);
    // The helper ends while its display object lives on: nothing is removed.
    auto object = held->virtualDisplayObject;
    held.reset();
    system_.reset();
    ASSERT_TRUE(desktop_->find("VIRTUAL-2"));

    system_ = make();
    EXPECT_EQ(system_->spareOutputs(), std::vector<std::string>{"VIRTUAL-2"});
    EXPECT_EQ(desktop_->parked, std::vector<std::string>{"VIRTUAL-2"});
    EXPECT_EQ(online().size(), 1u);
    auto again = create(1280, 800, true, "right");
    ASSERT_TRUE(again);
    EXPECT_EQ(system_->outputName(again->displayID), "VIRTUAL-2");
    EXPECT_EQ(desktop_->creates.size(), 1u);

    // On another instance of the desktop the names mean other outputs: nothing is taken.
    auto kept = again->virtualDisplayObject;
    again.reset();
    system_.reset();
    desktop_->instance.startTime += 1;
    system_ = make();
    EXPECT_TRUE(system_->spareOutputs().empty());
    EXPECT_EQ(online().size(), 2u) << "the stranger's output is a display like any other";
}

TEST_F(OutputDisplaySystemTest, TheDesktopGoingAwayLosesTheDisplayAndANewOneIsServed) {
    auto handle = create(1280, 800, true, "right");
    ASSERT_TRUE(handle);
    const uint32_t id = handle->displayID;
    desktop_->up = false;
    EXPECT_FALSE(system_->isOnline(id));
    EXPECT_EQ(system_->mainDisplayID(), 0u);
    EXPECT_FALSE(system_->isClassAvailable("CGVirtualDisplay"));
    std::vector<uint32_t> list;
    EXPECT_EQ(system_->getOnlineDisplayList(32, &list), DisplayStatus::invalidConnection);

    // A new desktop, without the old one's outputs.
    desktop_->outputs.resize(1);
    desktop_->instance.pid += 1;
    desktop_->up = true;
    EXPECT_FALSE(system_->isOnline(id));
    handle.reset();
    auto next = create(1280, 800, true, "right");
    ASSERT_TRUE(next);
    EXPECT_NE(next->displayID, id);
    EXPECT_TRUE(system_->isOnline(next->displayID));
}

TEST_F(OutputDisplaySystemTest, WhatOutputsCannotDoIsAnsweredAsTheServiceWould) {
    auto handle = create(1280, 800, true, "right");
    ASSERT_TRUE(handle);
    const uint32_t id = handle->displayID;
    const uint32_t main = system_->mainDisplayID();
    std::unique_ptr<platform::DisplayConfiguration> config;
    ASSERT_EQ(system_->beginConfiguration(&config), DisplayStatus::success);
    EXPECT_EQ(config->configureMirrorOfDisplay(id, 0), DisplayStatus::success);
    EXPECT_EQ(config->configureMirrorOfDisplay(id, main), DisplayStatus::notImplemented);
    EXPECT_EQ(config->configureWithDisplayMode(id, system_->copyDisplayMode(main)),
              DisplayStatus::illegalArgument);
    EXPECT_EQ(config->configureOrigin(id, 0, 900), DisplayStatus::success);
    EXPECT_EQ(config->complete(platform::ConfigureOption::forAppOnly),
              DisplayStatus::notImplemented);
    EXPECT_EQ(config->complete(platform::ConfigureOption::forSession),
              DisplayStatus::invalidOperation);
    EXPECT_EQ(desktop_->find("VIRTUAL-2")->y, 100) << "a refused transaction changed something";
}

// A desktop that stops answering (a stopped compositor) costs one timeout: every call after
// it fails at once, and no connection is tried again before as long as that call took, so a
// request that waits behind it meets no timeout of its own. Then it is served again.
TEST_F(OutputDisplaySystemTest, AStalledDesktopCostsOneTimeoutAndThenFailsAtOnce) {
    auto handle = create(1280, 800, true, "right");
    ASSERT_TRUE(handle);
    const uint32_t id = handle->displayID;
    desktop_->stalled = true;
    waiter_->advance(1);  // the listing is old

    EXPECT_FALSE(system_->isOnline(id));
    EXPECT_EQ(desktop_->stalledCalls, 1);
    // The rest of a resize (the display layer's retries included) and the queries that wait
    // behind it: no call reaches the desktop.
    DisplayError error;
    EXPECT_FALSE(handle->reconfigureWithLogicalWidth(1440, 900, true, 60, "right", &error));
    EXPECT_EQ(error, "invalid_lease_display");
    EXPECT_EQ(system_->mainDisplayID(), 0u);
    EXPECT_FALSE(system_->isClassAvailable("CGVirtualDisplay"));
    EXPECT_EQ(desktop_->stalledCalls, 1) << "a call after the timeout waited again";

    // Once as long as the timeout has passed, one new try, and again none after it.
    waiter_->advance(desktop_->timeout);
    EXPECT_EQ(system_->mainDisplayID(), 0u);
    EXPECT_FALSE(system_->isOnline(id));
    EXPECT_EQ(desktop_->stalledCalls, 2);

    // Answering again, the same desktop: the display is still ours.
    desktop_->stalled = false;
    waiter_->advance(desktop_->timeout);
    EXPECT_TRUE(system_->isOnline(id));
    EXPECT_TRUE(handle->reconfigureWithLogicalWidth(1440, 900, true, 60, "right", &error))
        << error.value_or("no code");
    EXPECT_EQ(desktop_->find("VIRTUAL-2")->width, 1440);
}

// A desktop that names its outputs afresh on every listing: the numbers of names it no
// longer lists are forgotten, and none is handed out twice.
TEST_F(OutputDisplaySystemTest, NamesTheDesktopNoLongerListsLoseTheirNumbers) {
    auto handle = create(1280, 800, true, "right");
    ASSERT_TRUE(handle);
    desktop_->renameEveryListing = true;
    std::set<uint32_t> mains;
    constexpr int kListings = 500;
    for (int i = 0; i < kListings; ++i) {
        waiter_->advance(1);
        const uint32_t main = system_->mainDisplayID();
        mains.insert(main);
        EXPECT_EQ(online(), (std::vector<uint32_t>{main, handle->displayID}));
        ASSERT_LE(system_->numberedOutputCount(), desktop_->outputs.size());
    }
    EXPECT_EQ(mains.size(), static_cast<size_t>(kListings));
    EXPECT_FALSE(mains.count(0));
    EXPECT_FALSE(mains.count(handle->displayID));
    EXPECT_EQ(desktop_->find("VIRTUAL-2")->width, 1280) << "the display was lost";
}

namespace {

std::set<std::string> recordedOutputs(const std::string& path) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    auto doc = json::Document::parse(text);
    if (!doc)
        return {"<not JSON>"};
    auto entries = doc->root().member("entries");
    if (!entries)
        return {"<no entries>"};
    for (const json::Value& e : entries->elements()) {
        if (auto outputs = e.member("outputs")) {
            for (const json::Value& n : outputs->elements())
                names.insert(std::string(n.asString().value_or("")));
        }
    }
    return names;
}

std::vector<std::string> leftovers(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix))
            out.push_back(name);
    }
    return out;
}

}  // namespace

// A writer killed at any moment, also while its temporary file exists, leaves the last
// record whole; the next writer clears what it left.
TEST(OwnedOutputRecordTest, AWriterKilledMidWriteLeavesTheRecordWhole) {
    testsupport::ScratchFolder dir("record");
    const std::string path = dir.path() + "/record.json";
    const pid_t self = ::getpid();
    const DesktopInstance desktop{"desk", self, platform::processStartTime(self)};
    platform::OwnedOutputRecord(path, 0).write(desktop, {"OUT-1", "OUT-2"});
    const std::set<std::string> expected{"OUT-1", "OUT-2"};
    ASSERT_EQ(recordedOutputs(path), expected);

    std::mt19937 random(12345);
    bool killedWithATemporaryFile = false;
    for (int round = 0; round < 400 && !killedWithATemporaryFile; ++round) {
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // As this helper: the same keeper, writing over and over.
            platform::OwnedOutputRecord record(path, self);
            for (;;)
                record.write(desktop, {"OUT-1", "OUT-2"});
        }
        ::usleep(static_cast<useconds_t>(200 + random() % 3000));
        ASSERT_EQ(::kill(writer, SIGKILL), 0);
        ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
        killedWithATemporaryFile = !leftovers(dir.path(), "record.json.tmp-").empty();
        ASSERT_EQ(recordedOutputs(path), expected) << "round " << round;
    }
    EXPECT_TRUE(killedWithATemporaryFile) << "no writer was caught mid-write";
    platform::OwnedOutputRecord(path, 0).write(desktop, {"OUT-1"});
    EXPECT_TRUE(leftovers(dir.path(), "record.json.tmp-").empty());
    EXPECT_EQ(recordedOutputs(path), std::set<std::string>{"OUT-1"});
}

TEST(DisplayIdentifierTableTest, NumbersAreNeverHandedOutTwice) {
    platform::DisplayIdentifierTable ids(1);
    ids.reserve(2);
    const uint32_t a = ids.idFor("A");
    const uint32_t fresh = ids.fresh();
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(fresh, 3u) << "a reserved number was handed out";
    EXPECT_EQ(ids.idFor("A"), a);
    EXPECT_EQ(ids.nameOf(a), "A");
    ids.forgetNames();
    EXPECT_FALSE(ids.find("A"));
    EXPECT_EQ(ids.idFor("A"), 4u) << "a new desktop's output took an old number";

    platform::DisplayIdentifierTable fromZero(0);
    EXPECT_EQ(fromZero.fresh(), 1u);

    // Pruned names come back with new numbers; kept ones keep theirs.
    const uint32_t b = ids.idFor("B");
    const uint32_t c = ids.idFor("C");
    ids.retainNames([](const std::string& name) { return name == "C"; });
    EXPECT_EQ(ids.nameCount(), 1u);
    EXPECT_EQ(ids.idFor("C"), c);
    EXPECT_GT(ids.idFor("B"), c) << "a pruned name took its old number, or an older one";
    EXPECT_NE(ids.idFor("B"), b);
}

TEST(VirtualDisplayModeRuleTest, ARateMustBeFiniteAndAboveZero) {
    using platform::VirtualDisplayModeRule;
    struct Case {
        uint32_t w, h;
        double rate;
        bool made;
    } cases[] = {
        {1280, 800, 60, true},
        {1280, 800, 29.97, true},
        {1280, 800, 0, false},
        {1280, 800, -30, false},
        {1280, 800, std::numeric_limits<double>::quiet_NaN(), false},
        {1280, 800, std::numeric_limits<double>::infinity(), false},
        {0, 800, 60, false},
        {1280, 0, 60, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.rate));
        EXPECT_EQ(VirtualDisplayModeRule::makeMode(c.w, c.h, c.rate).has_value(), c.made);
    }
}

}  // namespace
