/*
 * Checks when a simulated display counts as independent. The set-up creates one virtual display
 * and switches it to 1280x800 points backed by 2560x1600 pixels. The tests then ask about it with
 * altered sizes, in mirror sets and after its removal. The simulation also counts open mode
 * objects, which must be back at zero after a query.
 */
#include <gtest/gtest.h>

#include "ipc/DisplayHelperIPC.h"
#include "platform/sim/SimulatedDisplaySystem.h"
#include "support/FakeWaiter.h"

namespace {

class IndependenceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        waiter = std::make_shared<testsupport::FakeWaiter>();
        sim = platform::SimulatedDisplaySystem::create(waiter);
        display = sim->makeDisplay({});
        ASSERT_TRUE(display->applySettings({1, {{1280, 800, 60}, {2560, 1600, 60}}}));
        waiter->advance(1);
        id = display->displayID();
        // The final argument selects the HiDPI mode, hence twice as many pixels as points in each
        // direction.
        ASSERT_TRUE(sim->userSetMode(id, 1280, 800, true));
    }
    bool independent(uint32_t displayID, int64_t w = 1280, int64_t h = 800, int64_t pw = 2560,
                     int64_t ph = 1600) {
        return DisplayHelperIPC::isIndependentDisplay(*sim, displayID, w, h, pw, ph);
    }

    std::shared_ptr<testsupport::FakeWaiter> waiter;
    std::shared_ptr<platform::SimulatedDisplaySystem> sim;
    std::shared_ptr<platform::QVDDisplayAPI> display;
    uint32_t id = 0;
};

TEST_F(IndependenceTest, SizesMustAllMatch) {
    struct Case {
        // One row differs in several values: 1280x800 pixels would fit a plain mode, so this shows
        // that the pixel size is compared too.
        int64_t w, h, pw, ph;
        bool independent;
    } cases[] = {
        {1280, 800, 2560, 1600, true},   {1280, 800, 1280, 800, false},
        {1282, 800, 2560, 1600, false},  {1280, 802, 2560, 1600, false},
        {1280, 800, 2562, 1600, false},  {1280, 800, 2560, 1602, false},
        {-1280, 800, 2560, 1600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + std::to_string(c.pw) +
                     "x" + std::to_string(c.ph));
        EXPECT_EQ(independent(id, c.w, c.h, c.pw, c.ph), c.independent);
        EXPECT_EQ(sim->liveModeCount(), 0);
    }
}

TEST_F(IndependenceTest, NotIndependent) {
    EXPECT_FALSE(independent(0));
    EXPECT_FALSE(independent(sim->mainDisplayID(), 1440, 900, 1440, 900));
    EXPECT_FALSE(independent(999));

    ASSERT_TRUE(sim->userMirror(id, 1));
    EXPECT_FALSE(independent(id));
    // Leaving the mirror set restores independence, so the answer follows the current state.
    ASSERT_TRUE(sim->userUnmirror(id));
    EXPECT_TRUE(independent(id));

    // The main display mirroring ours puts ours in a mirror set too.
    ASSERT_TRUE(sim->userMirror(1, id));
    EXPECT_FALSE(independent(id));
    ASSERT_TRUE(sim->userUnmirror(1));

    const uint32_t gone = id;
    // Letting go of the handle removes the display, so its old id must no longer qualify.
    display.reset();
    EXPECT_FALSE(independent(gone));
    EXPECT_EQ(sim->liveModeCount(), 0);
}

}  // namespace
