#pragma once

// sway's outputs over its IPC socket, for the display kit. A virtual display is a headless
// output (`create_output`); a batch of changes is one RUN_COMMAND of `output` commands.
// Removal unplugs the output where sway can (`output NAME unplug`, found out by trying);
// where it cannot, the kit keeps the output as a spare, and parking makes it 1 x 1 pixel at
// the main display's bottom-right corner: beside it, touching no edge.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/displaykit/OutputDriver.h"
#include "platform/sway/SwayIpcClient.h"

namespace platform {

class SwayOutputDriver : public OutputDriver {
  public:
    struct Options {
        std::string socketPath;
        // Bounds each exchange.
        std::chrono::milliseconds timeout{5000};
    };

    explicit SwayOutputDriver(Options options) : options_(std::move(options)) {}

    std::optional<DesktopInstance> connect() override;
    std::optional<std::vector<DesktopOutput>> listOutputs() override;
    CreatedOutput createOutput(const OutputChange& initial) override;
    DriverStatus applyOutputs(const std::vector<OutputChange>& changes) override;
    DriverStatus removeOutput(const std::string& name) override;
    DriverStatus parkOutput(const std::string& name, const DesktopOutput* main) override;
    DisplayCapture captureOf(const std::string& name) override;

    // Known once a removal has tried, for the running sway.
    std::optional<bool> canUnplug() const { return canUnplug_; }

  private:
    std::optional<json::Document> call(SwayMessage type, std::string_view payload);
    DriverStatus run(const std::string& commands);

    const Options options_;
    std::optional<SwayIpcClient> client_;
    std::optional<DesktopInstance> instance_;
    std::optional<bool> canUnplug_;
};

}  // namespace platform
