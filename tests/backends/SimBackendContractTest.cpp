// The backend contract on the simulated display system, in process, on a virtual clock. The
// desktop's own state is the simulated world (its online displays), not the display services.

#include <memory>
#include <string>

#include "backends/BackendContract.h"
#include "platform/sim/SimulatedDisplaySystem.h"
#include "support/FakeWaiter.h"

namespace {

// Runs the backend contract against a desktop that is an object in the test process.
// startDesktop() has to come first, since sim_ is empty until then and stopDesktop(),
// makeBackend() and outputs() all use it. The backend and outputs() work on that one object, so a
// change made through the backend shows in the next listing.
class SimHarness : public backendcontract::BackendHarness {
  public:
    bool startDesktop(std::string*) override {
        // The object is made once and then restarted, so a backend built before stopDesktop()
        // still holds the running desktop.
        if (!sim_)
            sim_ = platform::SimulatedDisplaySystem::create(waiter_);
        else
            sim_->startDesktop();
        return true;
    }
    void stopDesktop() override { sim_->stopDesktop(); }

    std::optional<DisplayBackend> makeBackend(std::string*) override {
        return DisplayBackend{sim_, sim_, waiter_};
    }

    std::optional<std::vector<backendcontract::DesktopOutputState>> outputs() override {
        std::vector<backendcontract::DesktopOutputState> out;
        for (const auto& d : sim_->onlineDisplays()) {
            backendcontract::DesktopOutputState o;
            o.name = std::to_string(d.id);
            o.x = static_cast<int64_t>(d.bounds.x);
            o.y = static_cast<int64_t>(d.bounds.y);
            o.width = static_cast<int64_t>(d.bounds.width);
            o.height = static_cast<int64_t>(d.bounds.height);
            o.pixelWidth = static_cast<int64_t>(d.mode.pixelWidth);
            o.pixelHeight = static_cast<int64_t>(d.mode.pixelHeight);
            // Pixels per point: 2560 pixels over a mode width of 1280 give 2. A mode of width 0
            // gives 0 instead of a division by zero.
            o.scale = d.mode.width ? static_cast<double>(d.mode.pixelWidth) /
                                         static_cast<double>(d.mode.width)
                                   : 0;
            o.refreshHz = d.mode.refreshRate;
            out.push_back(o);
        }
        return out;
    }
    std::string mainOutput() const override {
        // Written the way outputs() writes names, so the two compare as text.
        return std::to_string(platform::SimulatedDisplayConfig{}.mainDisplayID);
    }

  private:
    std::shared_ptr<testsupport::FakeWaiter> waiter_ = std::make_shared<testsupport::FakeWaiter>();
    std::shared_ptr<platform::SimulatedDisplaySystem> sim_;
};

}  // namespace

QVD_BACKEND_CONTRACT(sim, [] { return std::make_unique<SimHarness>(); });
