// Manual presets, arrangement changes, the quit-with-host switch and the stored preferences.

#include <gtest/gtest.h>

#include "support/EngineTestHarness.h"

namespace {

using testsupport::EngineTestHarness;
using Action = DisplayHelperIPC::Action;
using Value = platform::PreferenceValue;

constexpr int32_t kHost = 6100;

// Tests act on the engine through the menu calls wrapped by preset() and arrange(), and through
// requests passed to h.send(). They read results back from the menu snapshot, the simulated
// displays and the in-memory preferences. The harness is started in SetUp, so a test that must
// seed preferences before the start cannot use this fixture.
class EngineManualTest : public ::testing::Test {
  protected:
    void SetUp() override { h.start(); }

    // settle() follows the engine call here and in arrange(), so a test can assert as soon as
    // either helper returns.
    void preset(int64_t width, int64_t height) {
        h.engine->enableManualPreset(width, height);
        h.settle();
    }
    void arrange(DisplayArrangement arrangement) {
        h.engine->updateArrangement(arrangement);
        h.settle();
    }
    // Takes the id from a status answer, with 0 for no active display. A status request does not
    // notify, so calling this between counted steps leaves the state-change count alone.
    uint32_t displayID() {
        return h.send(EngineTestHarness::request(Action::status, 1)).activeDisplayID.value_or(0);
    }
    // nullopt means that the key holds nothing, which tells an untouched preference from one
    // explicitly stored with its default value.
    std::optional<Value> stored(std::string_view key) { return h.preferences->objectForKey(key); }

    EngineTestHarness h;
};

TEST_F(EngineManualTest, APresetCreatesAHiDPIDisplayAtTheStoredArrangement) {
    preset(1400, 1000);
    auto snapshot = h.engine->snapshotForMenu();
    EXPECT_TRUE(snapshot.hasDisplay);
    EXPECT_TRUE(snapshot.isManualMode);
    EXPECT_EQ(snapshot.logicalWidth, 1400);
    EXPECT_EQ(snapshot.logicalHeight, 1000);
    EXPECT_EQ(h.stateChanges(), 1);

    // The menu snapshot is checked above; from here the same display is looked up by id in the
    // simulator to check what was really applied.
    const uint32_t id = displayID();
    auto made = h.sim->madeDescriptors();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].name, "Quelna Extended");
    EXPECT_EQ(made[0].serialNum, 1364525057u);
    auto settings = h.sim->appliedSettings(id);
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->hiDPI);
    EXPECT_EQ(settings->modes[0].refreshRate, 60);
    EXPECT_GE(h.sim->displayBounds(id).x, 1440) << "right of the main display";
    auto status = h.send(EngineTestHarness::request(Action::status, 1));
    // A manual display has no lease holder, yet status still describes its size. HiDPI doubles the
    // pixels: 1400 logical gives 2800.
    EXPECT_EQ(status.leaseId, std::nullopt);
    EXPECT_EQ(status.pixelWidth, 2800);
}

// With a display already present, a preset is a resize: the id survives and the simulator has made
// one display in total. The two notifications are one for the create and one for the resize.
TEST_F(EngineManualTest, AnotherPresetResizesTheSameDisplay) {
    preset(1400, 1000);
    const uint32_t id = displayID();
    preset(1280, 720);
    EXPECT_EQ(displayID(), id);
    EXPECT_EQ(h.sim->counters().displaysMade, 1);
    EXPECT_EQ(h.engine->snapshotForMenu().logicalWidth, 1280);
    EXPECT_EQ(h.engine->snapshotForMenu().logicalHeight, 720);
    EXPECT_EQ(h.stateChanges(), 2);
}

// Out-of-range sizes are pulled to the nearest bound and not refused: width 5001 becomes 1920,
// height 99 becomes 320, and no error is recorded.
TEST_F(EngineManualTest, PresetSizesAreBoundedFirst) {
    preset(5001, 99);
    auto snapshot = h.engine->snapshotForMenu();
    EXPECT_EQ(snapshot.logicalWidth, 1920);
    EXPECT_EQ(snapshot.logicalHeight, 320);
    EXPECT_EQ(snapshot.lastError, std::nullopt);
}

TEST_F(EngineManualTest, UnderALeasePresetsAndArrangementsDoNothing) {
    auto leased = h.ensure("L", kHost);
    ASSERT_TRUE(leased.ok);
    // The baselines are taken after the ensure, because that call itself creates the display and
    // notifies. Whatever differs later comes from the two menu calls.
    const auto before = h.engine->snapshotForMenu();
    const int writes = h.preferences->writes();
    h.takeStateChanges();

    preset(1400, 1000);
    arrange(DisplayArrangement::top);
    EXPECT_EQ(h.engine->snapshotForMenu(), before);
    EXPECT_EQ(h.takeStateChanges(), 0) << "not even a notification";
    EXPECT_EQ(h.preferences->writes(), writes);
    // The single call is the one the ensure made, so the ignored preset never reached the display.
    EXPECT_EQ(h.sim->counters().applySettingsCalls, 1);
    auto status = h.send(EngineTestHarness::request(Action::status, 1));
    EXPECT_EQ(status.leaseId, "L");
    EXPECT_GE(h.sim->displayBounds(*status.activeDisplayID).x, 1440);
}

TEST_F(EngineManualTest, AFailedPresetCreateSetsTheError) {
    // The current faults are copied, changed and set back as a whole, so other simulator settings
    // survive the edit.
    auto faults = h.sim->faults();
    faults.applySettingsRefused = true;
    h.sim->setFaults(faults);
    preset(1400, 1000);
    auto snapshot = h.engine->snapshotForMenu();
    EXPECT_FALSE(snapshot.hasDisplay);
    EXPECT_EQ(snapshot.lastError, "apply_settings_failed");
    // A failed create notifies too, since lastError in the snapshot has changed.
    EXPECT_EQ(h.stateChanges(), 1);

    h.sim->setFaults({});
    preset(1400, 1000);
    EXPECT_EQ(h.engine->snapshotForMenu().lastError, std::nullopt) << "cleared by success";
}

// The choice is kept in the snapshot and the preferences even with nothing to move, and it
// notifies once. The ensure below then places its display at a negative x, left of the main
// display.
TEST_F(EngineManualTest, ArrangementWithoutADisplayIsStoredForTheNextOne) {
    arrange(DisplayArrangement::left);
    EXPECT_EQ(h.engine->snapshotForMenu().arrangement, DisplayArrangement::left);
    EXPECT_EQ(stored(VirtualDisplayEngine::arrangementDefaultsKey),
              MemoryPreferenceStore::string("left"));
    EXPECT_EQ(h.stateChanges(), 1);

    // A host that names no arrangement gets it too.
    auto r = h.ensure("L", kHost);
    ASSERT_TRUE(r.ok);
    EXPECT_LT(h.sim->displayBounds(*r.activeDisplayID).x, 0);
}

// Moving reuses the display's present size, so 1400 wide stays 1400 while y goes to 900 or more,
// below the main display. The preference is written as well.
TEST_F(EngineManualTest, ArrangementMovesAManualDisplay) {
    preset(1400, 1000);
    arrange(DisplayArrangement::bottom);
    const uint32_t id = displayID();
    EXPECT_GE(h.sim->displayBounds(id).y, 900);
    EXPECT_EQ(h.engine->snapshotForMenu().arrangement, DisplayArrangement::bottom);
    EXPECT_EQ(stored(VirtualDisplayEngine::arrangementDefaultsKey),
              MemoryPreferenceStore::string("bottom"));
    EXPECT_EQ(h.engine->snapshotForMenu().logicalWidth, 1400) << "size kept";
}

// The arrangement is committed only after the move works. Here the new origin is refused, so the
// display stays at its old bounds, the snapshot still says right and the key stays absent. One
// notification still goes out, because the error is new.
TEST_F(EngineManualTest, AFailedMoveThatKeptThePreviousPlaceChangesNothingStored) {
    preset(1400, 1000);
    const uint32_t id = displayID();
    const auto origin = h.sim->displayBounds(id);
    auto faults = h.sim->faults();
    faults.failOrigin = true;
    h.sim->setFaults(faults);
    h.takeStateChanges();

    arrange(DisplayArrangement::top);
    auto snapshot = h.engine->snapshotForMenu();
    EXPECT_TRUE(snapshot.hasDisplay);
    EXPECT_EQ(snapshot.lastError, "resize_kept_previous");
    EXPECT_EQ(snapshot.arrangement, DisplayArrangement::right);
    EXPECT_EQ(stored(VirtualDisplayEngine::arrangementDefaultsKey), std::nullopt);
    EXPECT_EQ(h.sim->displayBounds(id), origin);
    EXPECT_EQ(h.takeStateChanges(), 1);
}

TEST_F(EngineManualTest, ASuccessfulMoveAfterAFailedOneClearsTheNotice) {
    preset(1400, 1000);
    auto faults = h.sim->faults();
    faults.failOrigin = true;
    h.sim->setFaults(faults);
    arrange(DisplayArrangement::top);
    // Asserted so that the nullopt check at the end proves a clearing, not an error that was never
    // set.
    ASSERT_EQ(h.engine->snapshotForMenu().lastError, "resize_kept_previous");

    faults.failOrigin = false;
    h.sim->setFaults(faults);
    arrange(DisplayArrangement::top);
    auto snapshot = h.engine->snapshotForMenu();
    EXPECT_EQ(snapshot.lastError, std::nullopt);
    EXPECT_EQ(snapshot.arrangement, DisplayArrangement::top);
}

// A resize normally falls back to the previous geometry. With the display mirrored and unable to
// leave the mirror, that fallback fails as well, so the engine drops the display and leaves manual
// mode.
TEST_F(EngineManualTest, AFailedResizeThatLostTheDisplayRemovesIt) {
    preset(1400, 1000);
    ASSERT_TRUE(h.sim->userMirror(displayID(), h.sim->mainDisplayID()));
    auto faults = h.sim->faults();
    faults.stayMirrored = true;
    h.sim->setFaults(faults);
    h.takeStateChanges();

    preset(1280, 720);
    auto snapshot = h.engine->snapshotForMenu();
    EXPECT_FALSE(snapshot.hasDisplay);
    EXPECT_FALSE(snapshot.isManualMode);
    EXPECT_EQ(snapshot.lastError, "invalid_lease_display");
    EXPECT_EQ(h.sim->virtualDisplayCount(), 0u);
    // One notification for the removal and one for the recorded failure.
    EXPECT_EQ(h.takeStateChanges(), 2);
}

// Each call writes a real boolean and notifies once. Going back to true stores true, although a
// missing key would read the same, which makes two writes.
TEST_F(EngineManualTest, TheQuitWithHostSwitchIsStoredAndNotifies) {
    h.engine->setQuitWithQuelna(false);
    h.settle();
    EXPECT_FALSE(h.engine->snapshotForMenu().quitWithQuelna);
    EXPECT_EQ(stored(VirtualDisplayEngine::quitWithQuelnaDefaultsKey),
              MemoryPreferenceStore::boolean(false));
    h.engine->setQuitWithQuelna(true);
    h.settle();
    EXPECT_TRUE(h.engine->snapshotForMenu().quitWithQuelna);
    EXPECT_EQ(stored(VirtualDisplayEngine::quitWithQuelnaDefaultsKey),
              MemoryPreferenceStore::boolean(true));
    EXPECT_EQ(h.preferences->writes(), 2);
    EXPECT_EQ(h.stateChanges(), 2);
}

// The two keys are judged independently: the last row has an unusable arrangement, yet its quit
// value of false is honoured. Matching is exact in text and kind, so "Left" falls back to right
// and the string "false" falls back to true.
TEST(EnginePreferencesTest, StoredValuesOfTheWrongKindReadAsTheDefaults) {
    struct Case {
        std::optional<Value> arrangement;
        std::optional<Value> quit;
        DisplayArrangement expectedArrangement;
        bool expectedQuit;
    };
    using M = MemoryPreferenceStore;
    const Case cases[] = {
        {std::nullopt, std::nullopt, DisplayArrangement::right, true},
        {M::string("left"), M::boolean(false), DisplayArrangement::left, false},
        {M::string("top"), M::boolean(true), DisplayArrangement::top, true},
        {M::string("bottom"), std::nullopt, DisplayArrangement::bottom, true},
        {M::string("Left"), M::string("false"), DisplayArrangement::right, true},
        {M::string("sideways"), M::number(), DisplayArrangement::right, true},
        {M::string(""), M::string(""), DisplayArrangement::right, true},
        {M::boolean(true), Value{}, DisplayArrangement::right, true},
        {M::number(), M::boolean(false), DisplayArrangement::right, false},
    };
    for (const Case& c : cases) {
        // A new harness for each row, since values must be seeded before start() and must not leak
        // into the next row.
        EngineTestHarness h;
        // An empty optional leaves the key unseeded, which is the missing-value case.
        if (c.arrangement)
            h.preferences->seed(std::string(VirtualDisplayEngine::arrangementDefaultsKey),
                                *c.arrangement);
        if (c.quit)
            h.preferences->seed(std::string(VirtualDisplayEngine::quitWithQuelnaDefaultsKey),
                                *c.quit);
        h.start();
        auto snapshot = h.engine->snapshotForMenu();
        EXPECT_EQ(snapshot.arrangement, c.expectedArrangement)
            << (c.arrangement ? c.arrangement->text : "<missing>");
        EXPECT_EQ(snapshot.quitWithQuelna, c.expectedQuit);
        // Seeding is not counted as a write, so 0 also shows that a bad value is not overwritten
        // by its default.
        EXPECT_EQ(h.preferences->writes(), 0) << "reading writes nothing";
    }
}

TEST(EnginePreferencesTest, TheQuitSwitchDecidesTheNextHostExit) {
    EngineTestHarness h;
    h.preferences->seed(std::string(VirtualDisplayEngine::quitWithQuelnaDefaultsKey),
                        MemoryPreferenceStore::boolean(false));
    h.start();
    // Pid 0 links the engine to a host without watching a process. Without that link both exits
    // would report false, whatever the switch says.
    h.send(EngineTestHarness::request(Action::attachHost, 0));
    h.send(EngineTestHarness::request(Action::hostExiting, kHost));
    // The switch is read at each exit: the first reports false under the seeded value, the second
    // true. The link also outlasts the first exit.
    h.engine->setQuitWithQuelna(true);
    h.send(EngineTestHarness::request(Action::hostExiting, kHost));
    EXPECT_EQ(h.hostExits(),
              (std::vector<std::pair<int32_t, bool>>{{kHost, false}, {kHost, true}}));
}

}  // namespace
