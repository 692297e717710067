// The backend contract on a real Xorg with the dummy driver and i3, started and stopped by
// pid for each test. The desktop's own state is the server's RandR monitors, read over a
// connection of the test's own.
//
// X lays its screen out from (0,0) and moves the main display to do so; its layout as a
// desktop is the monitors relative to the main display's top-left corner, which is how they
// are given here. X has no scale: a monitor's scale is its density over the main display's,
// and its points are its pixels divided by it, sharing with them the edge it has against the
// main display and their centre along that edge.

#include <cmath>
#include <memory>
#include <string>

#include "backends/BackendContract.h"
#include "platform/linux/dispatch/LinuxWaiter.h"
#include "platform/x11/X11DisplaySystem.h"
#include "support/XorgDummy.h"

namespace {

using namespace std::chrono_literals;

// One axis: a monitor's start in points from its start in pixels, relative to the main
// display, which spans [0, mainLength).
int64_t pointStart(int64_t at, int64_t pixels, int64_t points, int64_t mainLength) {
    if (at >= mainLength)
        return at;
    if (at + pixels <= 0)
        return at + pixels - points;
    return at + (pixels - points) / 2;
}

class X11Harness : public backendcontract::BackendHarness {
  public:
    bool startDesktop(std::string* why) override {
        if (!server_) {
            server_ = testsupport::XorgDummy::start({}, why);
            return server_ != nullptr;
        }
        return server_->restart(why);
    }
    void stopDesktop() override { server_->stop(); }

    std::optional<DisplayBackend> makeBackend(std::string* why) override {
        platform::X11DisplaySystem::Options options;
        options.display = server_->display();
        options.recordPath = server_->root() + "/record.json";
        options.reconnectInterval = 0ms;
        auto system = platform::X11DisplaySystem::create(waiter_, options, why);
        if (!system)
            return std::nullopt;
        return DisplayBackend{system, system, waiter_};
    }

    std::optional<std::vector<backendcontract::DesktopOutputState>> outputs() override {
        auto state = server_->state();
        if (!state)
            return std::nullopt;
        const testsupport::XMonitorState* main = state->monitor(mainOutput());
        if (!main)
            return std::nullopt;
        const double mainDensity =
            main->mmWidth > 0 ? double(main->rect.width) / double(main->mmWidth) : 96 / 25.4;
        std::vector<backendcontract::DesktopOutputState> out;
        for (const auto& m : state->monitors) {
            backendcontract::DesktopOutputState s;
            s.name = m.name;
            s.pixelWidth = m.rect.width;
            s.pixelHeight = m.rect.height;
            const double density =
                m.mmWidth > 0 ? double(m.rect.width) / double(m.mmWidth) : mainDensity;
            const int64_t scale = std::max<int64_t>(1, std::llround(density / mainDensity));
            s.scale = static_cast<double>(scale);
            s.width = m.rect.width / scale;
            s.height = m.rect.height / scale;
            s.x = pointStart(m.rect.x - main->rect.x, m.rect.width, s.width, main->rect.width);
            s.y = pointStart(m.rect.y - main->rect.y, m.rect.height, s.height, main->rect.height);
            // A monitor has no timing of its own.
            s.refreshHz = 0;
            // Outside the screen (shrunk under it), a monitor shows nothing.
            if (m.rect.x < 0 || m.rect.y < 0 || m.rect.x + m.rect.width > state->width ||
                m.rect.y + m.rect.height > state->height)
                continue;
            out.push_back(s);
        }
        return out;
    }
    std::string mainOutput() const override { return "DUMMY0"; }

  private:
    std::shared_ptr<platform::LinuxWaiter> waiter_ = std::make_shared<platform::LinuxWaiter>();
    std::unique_ptr<testsupport::XorgDummy> server_;
};

}  // namespace

QVD_BACKEND_CONTRACT(x11, [] { return std::make_unique<X11Harness>(); });
