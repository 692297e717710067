// The X11 backend through the display handle, as the engine drives it, where someone else
// changes the server's monitors between our changes: RandR tells no one of a monitor set or
// deleted, so only what our own change reads back under its grab can show it. The checks
// read the server over a connection of the test's own.

#include "platform/x11/X11DisplaySystem.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "display/QVDVirtualDisplayHandle.h"
#include "platform/linux/dispatch/LinuxWaiter.h"
#include "support/SharedXorgSuite.h"
#include "support/XorgDummy.h"

namespace {

using testsupport::XorgDummy;
using testsupport::XRect;
using testsupport::XScreenState;

constexpr uint32_t kSerial = 1364525057;

class X11DisplaySystemTest : public testsupport::SharedXorgSuite {
  protected:

    void SetUp() override {
        ASSERT_NE(server_, nullptr);
        platform::X11DisplaySystem::Options options;
        options.display = server_->display();
        std::string why;
        system_ = platform::X11DisplaySystem::create(waiter_, options, &why);
        ASSERT_NE(system_, nullptr) << why;
    }
    void TearDown() override {
        handle_.reset();
        system_.reset();
        if (server_) {
            auto s = server_->state();
            if (s && s->monitor("OTHER-1"))
                server_->xrandr({"--delmonitor", "OTHER-1"});
        }
    }

    DisplayBackend backend() { return DisplayBackend{system_, system_, waiter_}; }

    // 1280x800 HiDPI right of the main display: a 2560x1600 monitor.
    void create() {
        DisplayError error;
        handle_ = QVDVirtualDisplayHandle::createWithName(backend(), std::nullopt, 1280, 800, true,
                                                          60, kSerial, "right", &error);
        ASSERT_TRUE(handle_) << error.value_or("no code");
    }

    // Our monitor where a HiDPI display of `points` belongs right of the main display, as
    // the server has both.
    static void expectBesideMain(const XScreenState& s, int64_t pointsW, int64_t pointsH) {
        const auto* main = s.crtcOf("DUMMY0");
        const auto* ours = s.monitor("QVD-1");
        ASSERT_TRUE(main);
        ASSERT_TRUE(ours);
        EXPECT_EQ(ours->rect, (XRect{main->rect.x + 1440, main->rect.y - (2 * pointsH - 900) / 2,
                                     2 * pointsW, 2 * pointsH}));
        EXPECT_LE(ours->rect.x + ours->rect.width, s.width);
        EXPECT_LE(ours->rect.y + ours->rect.height, s.height);
        EXPECT_GE(ours->rect.y, 0);
    }

    std::shared_ptr<platform::LinuxWaiter> waiter_ = std::make_shared<platform::LinuxWaiter>();
    std::shared_ptr<platform::X11DisplaySystem> system_;
    std::shared_ptr<QVDVirtualDisplayHandle> handle_;
};

TEST_F(X11DisplaySystemTest, AMonitorAnotherClientDeletedIsSetAgainByTheNextResize) {
    ASSERT_NO_FATAL_FAILURE(create());
    ASSERT_TRUE(server_->deleteMonitor("QVD-1"));
    auto deleted = server_->state();
    ASSERT_TRUE(deleted);
    ASSERT_FALSE(deleted->monitor("QVD-1"));

    DisplayError error;
    ASSERT_TRUE(handle_->reconfigureWithLogicalWidth(960, 600, true, 60, "right", &error))
        << error.value_or("no code");
    auto s = server_->state();
    ASSERT_TRUE(s);
    expectBesideMain(*s, 960, 600);
}

TEST_F(X11DisplaySystemTest, AnotherClientsMonitorIsListedAfterOurNextChange) {
    ASSERT_NO_FATAL_FAILURE(create());
    ASSERT_EQ(server_->xrandr({"--setmonitor", "OTHER-1", "400/106x300/79+0+0", "none"}).exitCode,
              0);
    DisplayError error;
    ASSERT_TRUE(handle_->reconfigureWithLogicalWidth(960, 600, true, 60, "right", &error))
        << error.value_or("no code");

    auto s = server_->state();
    ASSERT_TRUE(s);
    expectBesideMain(*s, 960, 600);
    const auto* main = s->crtcOf("DUMMY0");
    const auto* other = s->monitor("OTHER-1");
    ASSERT_TRUE(main);
    ASSERT_TRUE(other);
    std::vector<uint32_t> online;
    ASSERT_EQ(system_->getOnlineDisplayList(8, &online), platform::DisplayStatus::success);
    std::optional<uint32_t> listed;
    for (uint32_t id : online) {
        if (system_->outputName(id) == "OTHER-1")
            listed = id;
    }
    ASSERT_TRUE(listed) << "another client's monitor is not listed";
    EXPECT_EQ(system_->displayBounds(*listed),
              (platform::DisplayRect{static_cast<double>(other->rect.x - main->rect.x),
                                     static_cast<double>(other->rect.y - main->rect.y),
                                     static_cast<double>(other->rect.width),
                                     static_cast<double>(other->rect.height)}));
    EXPECT_EQ(system_->displayBounds(handle_->displayID),
              (platform::DisplayRect{1440, 150, 960, 600}));
}

}  // namespace
