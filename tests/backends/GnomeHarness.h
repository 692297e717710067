#pragma once

// The backend contract's harness for a real headless mutter, started and stopped by pid for
// each test. The desktop's own state is mutter's GetCurrentState, asked over a bus connection
// of the test's own. Mutter keeps its layout's top-left corner at 0,0, so positions are
// reported from the primary monitor's corner; in the physical layout mode (pixels) a monitor
// beside the primary one is reported in its own points along that edge, centre to centre.

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "backends/BackendContract.h"
#include "platform/gnome/GnomeDisplaySystem.h"
#include "platform/linux/dispatch/LinuxWaiter.h"
#include "support/HeadlessMutter.h"
#include "support/MutterProbe.h"

namespace backendcontract {


class GnomeHarness : public backendcontract::BackendHarness {
  public:
    explicit GnomeHarness(bool logicalLayout) : logicalLayout_(logicalLayout) {}

    bool startDesktop(std::string* why) override {
        if (!gnome_) {
            gnome_ = testsupport::HeadlessMutter::start({.logicalLayout = logicalLayout_}, why);
            return gnome_ != nullptr;
        }
        return gnome_->startMutter(why);
    }
    void stopDesktop() override { gnome_->killMutter(); }

    std::optional<DisplayBackend> makeBackend(std::string* why) override {
        platform::GnomeDisplaySystem::Options options;
        options.busAddress = gnome_->busAddress();
        options.reconnectInterval = std::chrono::milliseconds(0);
        ::setenv("PIPEWIRE_RUNTIME_DIR", gnome_->runtimeDir().c_str(), 1);
        auto system = platform::GnomeDisplaySystem::create(waiter_, options, why);
        if (!system)
            return std::nullopt;
        return DisplayBackend{system, system, waiter_};
    }

    std::optional<std::vector<DesktopOutputState>> outputs() override {
        testsupport::MutterProbe probe(gnome_->busAddress());
        auto state = probe.state();
        if (!state)
            return std::nullopt;
        const testsupport::MutterLogicalState* primary = nullptr;
        for (const auto& l : state->logicals)
            if (l.primary)
                primary = &l;
        const testsupport::MutterMonitorState* primaryMonitor =
            primary ? state->monitor(primary->connectors.front()) : nullptr;
        const bool physical = state->layoutMode != 1;
        std::vector<DesktopOutputState> out;
        for (const auto& m : state->monitors) {
            const auto* l = state->logicalOf(m.connector);
            if (!l || !primary || !primaryMonitor)
                continue;
            DesktopOutputState s;
            s.name = m.connector;
            s.pixelWidth = m.width;
            s.pixelHeight = m.height;
            s.refreshHz = m.refreshRate;
            s.scale = l->scale;
            s.width = std::lround(m.width / l->scale);
            s.height = std::lround(m.height / l->scale);
            // Layout rectangles: pixels in the physical mode, points in the logical one.
            const double div = physical ? 1 : l->scale, pdiv = physical ? 1 : primary->scale;
            const double ox = l->x, oy = l->y, ow = m.width / div, oh = m.height / div;
            const double ax = primary->x, ay = primary->y;
            const double aw = primaryMonitor->width / pdiv, ah = primaryMonitor->height / pdiv;
            double x = ox - ax, y = oy - ay;
            if (physical && l != primary) {
                const double apw = aw / primary->scale, aph = ah / primary->scale;
                const double pw = ow / l->scale, ph = oh / l->scale;
                auto centred = [&](double pos, double size, double apos, double asize,
                                   double apoints, double points) {
                    return apoints / 2 + ((pos + size / 2) - (apos + asize / 2)) / l->scale -
                           points / 2;
                };
                if (ox == ax + aw || ox + ow == ax) {
                    x = ox == ax + aw ? apw : -pw;
                    y = centred(oy, oh, ay, ah, aph, ph);
                } else if (oy == ay + ah || oy + oh == ay) {
                    y = oy == ay + ah ? aph : -ph;
                    x = centred(ox, ow, ax, aw, apw, pw);
                } else {
                    x /= primary->scale;
                    y /= primary->scale;
                }
            }
            s.x = std::lround(x);
            s.y = std::lround(y);
            out.push_back(s);
        }
        return out;
    }
    std::string mainOutput() const override {
        return testsupport::HeadlessMutter::mainConnector();
    }

    // Mutter offers a scale only where its points cover at least 800 x 480.
    std::optional<std::string> refuses(int64_t width, int64_t height, bool hiDPI) const override {
        if (hiDPI && width * height < 800 * 480)
            return std::string("retina_mode_unavailable");
        return std::nullopt;
    }

  private:
    bool logicalLayout_;
    std::shared_ptr<platform::LinuxWaiter> waiter_ = std::make_shared<platform::LinuxWaiter>();
    std::unique_ptr<testsupport::HeadlessMutter> gnome_;
};

}  // namespace backendcontract

