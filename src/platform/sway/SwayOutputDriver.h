#pragma once

// sway's outputs over its IPC socket, for the display kit. A virtual display is a headless
// output (`create_output`); a batch of changes is one RUN_COMMAND of `output` commands.
// Removal unplugs the output where sway can (`output NAME unplug`, found out by trying);
// where it cannot, the kit keeps the output as a spare, and parking puts it out of reach.
// sway 1.7 can neither unplug nor disable a headless output (the disabling commit fails, and
// the stored `disable` then spoils every later change of that output), and every output it
// shows holds a workspace. So parking:
// - moves the spare's workspaces, with their windows, to the main output, and names the one
//   sway makes for it in their place `__qvd-spare-NAME` (assigned to it beforehand), so
//   no numbered workspace is left there and `workspace N` never lands on it;
// - makes it 1 x 1 pixel at the main output's bottom-right pixel, inside the main output,
//   so that no `focus output <direction>` and no pointer reaches it.
// Reusing a parked spare gives its workspace the lowest free number back.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/displaykit/OutputDriver.h"
#include "platform/sway/SwayIpcClient.h"
#include "platform/sway/SwaySpareGuard.h"

namespace platform {

class SwayOutputDriver : public OutputDriver {
  public:
    struct Options {
        std::string socketPath;
        // Bounds each exchange.
        std::chrono::milliseconds timeout{3000};
    };

    explicit SwayOutputDriver(Options options) : options_(std::move(options)) {}

    std::optional<DesktopInstance> connect() override;
    std::optional<std::vector<DesktopOutput>> listOutputs() override;
    CreatedOutput createOutput(const OutputChange& initial) override;
    DriverStatus applyOutputs(const std::vector<OutputChange>& changes) override;
    DriverStatus removeOutput(const std::string& name) override;
    DriverStatus parkOutput(const std::string& name, const DesktopOutput* main) override;
    DisplayCapture captureOf(const std::string& name) override;
    // `create_output` makes headless outputs only.
    bool couldHaveMade(const std::string& name) const override {
        return name.starts_with("HEADLESS-");
    }

    // Known once a removal has tried, for the running sway.
    std::optional<bool> canUnplug() const { return canUnplug_; }

    // The watch that keeps the focus off spares, from the first one parked on.
    const SwaySpareGuard* spareGuard() const { return guard_.get(); }

    // The workspace a parked spare holds.
    static std::string spareWorkspace(const std::string& output) {
        return "__qvd-spare-" + output;
    }

  private:
    struct Workspace {
        std::string name;
        std::string output;
        bool focused = false;
    };
    std::optional<std::vector<Workspace>> workspaces();
    std::optional<json::Document> call(SwayMessage type, std::string_view payload);
    DriverStatus run(const std::string& commands);

    const Options options_;
    std::optional<SwayIpcClient> client_;
    std::optional<DesktopInstance> instance_;
    std::optional<bool> canUnplug_;
    // Spares parked on this sway, whose workspace gets a number back when they are reused.
    std::set<std::string> parked_;
    std::unique_ptr<SwaySpareGuard> guard_;
};

}  // namespace platform
