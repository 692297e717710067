// Where a live display can be captured: responses describing a display on a real backend
// carry its capture descriptor, in the backend's order, beside keys that stay as they are;
// the simulation has none, so its responses carry no "capture" key.

#include <gtest/gtest.h>

#include <memory>

#include "platform/VirtualDisplayRuntime.h"
#include "support/EngineTestHarness.h"

namespace {

using testsupport::EngineTestHarness;
using Action = DisplayHelperIPC::Action;
using Response = DisplayHelperIPC::Response;

constexpr int32_t kHost = 4100;

// The simulation's display object, naming where it can be captured as a desktop would.
class CapturedDisplay : public platform::QVDDisplayAPI {
  public:
    explicit CapturedDisplay(std::shared_ptr<platform::QVDDisplayAPI> inner)
        : inner_(std::move(inner)) {}
    uint32_t displayID() const override { return inner_->displayID(); }
    bool applySettings(const platform::VirtualDisplaySettings& settings) override {
        return inner_->applySettings(settings);
    }
    std::optional<platform::DisplayCapture> capture() const override {
        return platform::DisplayCapture{
            {{"backend", "sway"}, {"output", "HEADLESS-" + std::to_string(displayID())}}};
    }

  private:
    std::shared_ptr<platform::QVDDisplayAPI> inner_;
};

class CapturingRuntime : public platform::VirtualDisplayRuntime {
  public:
    explicit CapturingRuntime(std::shared_ptr<platform::VirtualDisplayRuntime> inner)
        : inner_(std::move(inner)) {}
    bool isClassAvailable(std::string_view name) override { return inner_->isClassAvailable(name); }
    std::optional<platform::VirtualDisplayMode> makeMode(uint32_t w, uint32_t h,
                                                         double rate) override {
        return inner_->makeMode(w, h, rate);
    }
    std::optional<platform::VirtualDisplaySettings> makeSettings(
        uint32_t hiDPI, std::vector<platform::VirtualDisplayMode> modes) override {
        return inner_->makeSettings(hiDPI, std::move(modes));
    }
    std::shared_ptr<platform::QVDDisplayAPI> makeDisplay(
        const platform::VirtualDisplayDescriptor& descriptor) override {
        auto display = inner_->makeDisplay(descriptor);
        return display ? std::make_shared<CapturedDisplay>(display) : nullptr;
    }

  private:
    std::shared_ptr<platform::VirtualDisplayRuntime> inner_;
};

// The same steps on the simulation as it is and with display objects that name a capture.
struct Steps {
    Response ensured, status, renewed, resized, released;
};

Steps run(bool capturing) {
    EngineTestHarness h;
    if (capturing)
        h.runtime = std::make_shared<CapturingRuntime>(h.sim);
    h.start();
    Steps s;
    s.ensured = h.ensure("L", kHost);
    s.status = h.send(EngineTestHarness::request(Action::status, kHost));
    s.renewed = h.send(EngineTestHarness::request(Action::renewLease, kHost, "L"));
    auto resize = EngineTestHarness::request(Action::ensureDisplay, kHost, "L");
    resize.logicalWidth = 1440;
    resize.logicalHeight = 900;
    s.resized = h.send(resize);
    s.released = h.send(EngineTestHarness::request(Action::releaseDisplay, kHost, "L"));
    return s;
}

TEST(EngineCaptureTest, ADisplayOnARealBackendSaysWhereItCanBeCaptured) {
    const Steps plain = run(false);
    const Steps real = run(true);
    ASSERT_TRUE(real.ensured.ok);
    ASSERT_TRUE(real.ensured.activeDisplayID);
    const std::string output = "HEADLESS-" + std::to_string(*real.ensured.activeDisplayID);
    const platform::DisplayCapture expected{{{"backend", "sway"}, {"output", output}}};

    for (const Response* r : {&real.ensured, &real.status, &real.renewed, &real.resized}) {
        EXPECT_EQ(r->capture, expected) << r->toJSON();
        EXPECT_NE(r->toJSON().find(R"(,"capture":{"backend":"sway","output":")" + output +
                                   R"("}})"),
                  std::string::npos)
            << r->toJSON();
    }
    EXPECT_FALSE(real.released.capture) << "a released display named a capture";

    // Nothing else changes: without the key, each answer is the simulation's, which has none.
    const Response* plainOnes[] = {&plain.ensured, &plain.status, &plain.renewed, &plain.resized,
                                   &plain.released};
    const Response* realOnes[] = {&real.ensured, &real.status, &real.renewed, &real.resized,
                                  &real.released};
    for (size_t i = 0; i < std::size(plainOnes); ++i) {
        EXPECT_FALSE(plainOnes[i]->capture);
        EXPECT_EQ(plainOnes[i]->toJSON().find("capture"), std::string::npos);
        Response withoutCapture = *realOnes[i];
        withoutCapture.capture.reset();
        EXPECT_EQ(withoutCapture, *plainOnes[i]) << i;
    }
}

}  // namespace
