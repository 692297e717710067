// The backend contract on a real headless sway, started and stopped by pid for each test. The
// desktop's own state is sway's GET_OUTPUTS, asked over a connection of the test's own.

#include <chrono>
#include <memory>
#include <string>

#include "backends/BackendContract.h"
#include "json/Json.h"
#include "platform/linux/dispatch/LinuxWaiter.h"
#include "platform/sway/SwayDisplaySystem.h"
#include "platform/sway/SwayIpcClient.h"
#include "support/HeadlessSway.h"

namespace {

using namespace std::chrono_literals;

// Lets the contract drive a sway process through its IPC socket. startDesktop() must succeed
// first, because stopDesktop(), makeBackend() and outputs() dereference sway_. The backend and
// outputs() reach the same socket separately, so a listing does not rest on what the backend
// believes. A failed connection or exchange yields nothing rather than an empty list.
class SwayHarness : public backendcontract::BackendHarness {
  public:
    bool startDesktop(std::string* why) override {
        // Only the first start makes the object; later ones restart it, with a limit of 20
        // seconds.
        if (!sway_) {
            sway_ = testsupport::HeadlessSway::start({}, why);
            return sway_ != nullptr;
        }
        return sway_->restart(20s, why);
    }
    void stopDesktop() override { sway_->stop(); }

    std::optional<DisplayBackend> makeBackend(std::string* why) override {
        platform::SwayDisplaySystem::Options options;
        options.socketPath = sway_->swaySocket();
        options.recordPath = sway_->root() + "/record.json";
        options.reconnectInterval = 0ms;
        auto system = platform::SwayDisplaySystem::create(waiter_, options, why);
        if (!system)
            return std::nullopt;
        return DisplayBackend{system, system, waiter_};
    }

    std::optional<std::vector<backendcontract::DesktopOutputState>> outputs() override {
        // Connecting anew on each call keeps the listing usable after a restart, when a connection
        // to the previous sway would be dead.
        auto client = platform::SwayIpcClient::connect(sway_->swaySocket(), {.timeout = 10s});
        if (!client)
            return std::nullopt;
        auto reply = client->exchange(platform::SwayMessage::getOutputs, "");
        if (!reply)
            return std::nullopt;
        // Gives 0 for a missing object, a missing key or a value that is no integer. An output
        // without a current_mode thus has 0 x 0 pixels and a rate of 0, which stands for unknown.
        auto number = [](const std::optional<json::Value>& v, std::string_view key) -> int64_t {
            if (!v)
                return 0;
            auto m = v->member(key);
            return m ? m->asInt64().value_or(0) : 0;
        };
        std::vector<backendcontract::DesktopOutputState> out;
        for (const json::Value& o : reply->root().elements()) {
            backendcontract::DesktopOutputState s;
            if (auto n = o.member("name"); n && n->asString())
                s.name = std::string(*n->asString());
            const auto rect = o.member("rect");
            s.x = number(rect, "x");
            s.y = number(rect, "y");
            s.width = number(rect, "width");
            s.height = number(rect, "height");
            const auto mode = o.member("current_mode");
            s.pixelWidth = number(mode, "width");
            s.pixelHeight = number(mode, "height");
            // Sway gives the rate in thousandths of a hertz: 59940 becomes 59.94.
            s.refreshHz = static_cast<double>(number(mode, "refresh")) / 1000.0;
            // Without the key the scale keeps its default of 1; a value that is no number makes it
            // 0.
            if (auto scale = o.member("scale"))
                s.scale = scale->asDouble().value_or(0);
            out.push_back(std::move(s));
        }
        return out;
    }
    std::string mainOutput() const override { return "HEADLESS-1"; }

    // Where sway cannot unplug an output, a released one stays, parked at 1 x 1 pixel.
    bool isParkedSpare(const backendcontract::DesktopOutputState& o) const override {
        // Compared in pixels, since width and height are points and depend on the scale.
        return o.pixelWidth == 1 && o.pixelHeight == 1;
    }

  private:
    std::shared_ptr<platform::LinuxWaiter> waiter_ = std::make_shared<platform::LinuxWaiter>();
    std::unique_ptr<testsupport::HeadlessSway> sway_;
};

}  // namespace

QVD_BACKEND_CONTRACT(sway, [] { return std::make_unique<SwayHarness>(); });
