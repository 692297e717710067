#pragma once

// The display kit's output driver for mutter: virtual monitors made through its screen-cast
// service, each sized by a PipeWire consumer of ours, and laid out through its display-config
// service. See GnomeDisplaySystem.h for how the display seams map onto mutter.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/displaykit/OutputDriver.h"
#include "platform/linux/dbus/SessionBus.h"
#include "platform/gnome/MutterDisplayConfig.h"
#include "platform/gnome/MutterScreenCastSession.h"
#include "platform/gnome/PipeWireConnection.h"
#include "platform/gnome/PipeWireVideoConsumer.h"

namespace platform {

struct MutterDriverTiming {
    // Each D-Bus call.
    std::chrono::milliseconds call{2000};
    // Start to PipeWireStreamAdded.
    std::chrono::milliseconds streamAdded{3000};
    // A size offered until mutter took it.
    std::chrono::milliseconds negotiation{3000};
    // A monitor's appearance, new size or departure in GetCurrentState.
    std::chrono::milliseconds settle{3000};
    // Between two reads of GetCurrentState while waiting.
    std::chrono::milliseconds poll{4};
    // After a monitor changed size: this long without MonitorsChanged means mutter has
    // configured it, and a layout applied now stays (mostly: it is looked at again).
    std::chrono::milliseconds quiet{60};
    // After a resize was shown: how long mutter's second MonitorsChanged is waited for.
    std::chrono::milliseconds secondChange{1500};
};

class MutterOutputDriver : public OutputDriver {
  public:
    MutterOutputDriver(std::shared_ptr<SessionBus> bus, std::string busAddress,
                       MutterDriverTiming timing = {});
    ~MutterOutputDriver() override;
    MutterOutputDriver(const MutterOutputDriver&) = delete;
    MutterOutputDriver& operator=(const MutterOutputDriver&) = delete;

    std::optional<DesktopInstance> connect() override;
    std::optional<std::vector<DesktopOutput>> listOutputs() override;
    CreatedOutput createOutput(const OutputChange& initial) override;
    DriverStatus applyOutputs(const std::vector<OutputChange>& changes) override;
    DriverStatus removeOutput(const std::string& name) override;
    DriverStatus parkOutput(const std::string& name, const DesktopOutput* main) override;
    std::optional<uint64_t> generation() override;
    DisplayCapture captureOf(const std::string& name) override;

    // The PipeWire node of a virtual monitor's own stream; nothing for another output.
    std::optional<uint32_t> streamNode(const std::string& name) const;

  private:
    class Watch;
    struct Held {
        std::unique_ptr<MutterScreenCastSession> session;
        std::unique_ptr<PipeWireVideoConsumer> consumer;
        VideoFormat format;
    };

    std::optional<MutterDisplayState> readState();
    // Polls GetCurrentState until `done` holds; the last state read (nothing: no answer).
    template <typename Done>
    std::optional<MutterDisplayState> waitState(Done done);
    // Waits (bounded) until MonitorsChanged has not come for `quiet`.
    void quiet();
    // Waits (bounded) until `count` MonitorsChanged signals have been seen in all.
    void awaitChanges(uint64_t count, std::chrono::milliseconds timeout);
    // What a call that got no answer means: `refused` while mutter still holds its name (it
    // is busy), `gone` when it left the bus or our connection went.
    DriverStatus unanswered();
    bool pipewireReady();
    // Drops what mutter took away (the session closed, the stream ended).
    void dropEnded();

    const std::shared_ptr<SessionBus> bus_;
    const std::string busAddress_;
    const MutterDriverTiming timing_;
    std::shared_ptr<Watch> watch_;

    // Touched only by the kit's calls, one at a time.
    std::shared_ptr<BusConnection> connection_;
    std::string owner_;  // DisplayConfig's unique name for the instance connected
    std::optional<DesktopInstance> instance_;
    std::shared_ptr<PipeWireConnection> pipewire_;
    std::map<std::string, Held> held_;
};

}  // namespace platform
