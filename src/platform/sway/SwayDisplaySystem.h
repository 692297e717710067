#pragma once

// The displays of a running sway compositor: both display seams, on the display kit
// (OutputDisplaySystem) with sway's output driver. A virtual display is a headless output;
// every other output is a display the backend did not make. What is sway's own:
//
// - Layout units are points; the current mode is sway's layout rectangle, its mode's pixels
//   and its refresh rate.
// - A batch of changes is one RUN_COMMAND; sway keeps IPC changes until it exits or reloads.
// - Dropping a display object unplugs its output where sway can (found out by trying); where
//   it cannot, the output is parked as a spare (its workspaces moved to the main display, 1 x
//   1 pixel inside the main display's bottom-right corner; see SwayOutputDriver) and reused
//   by the next display. While the backend runs, SwaySpareGuard moves the focus off any
//   spare's workspace that `workspace next` or a wrapping `focus output` lands on.
// - The desktop instance is sway's process (socket peer, pid and start time); the record of
//   our outputs lives at `recordPath`.
//
// Thread-safe: the kit's mutex; an IPC exchange under it is bounded by `timeout`.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/Waiter.h"
#include "platform/displaykit/OutputDisplaySystem.h"

namespace platform {

class SwayDisplaySystem : public OutputDisplaySystem {
  public:
    struct Options {
        std::string socketPath;
        std::optional<std::string> mainOutput;
        // Empty: nothing noted, nothing taken back.
        std::string recordPath;
        // The helper process the record is kept for; 0: this one.
        pid_t helperPid = 0;
        // Bounds each exchange. Generous, since a mode change makes sway allocate and draw
        // the new buffers, which on a loaded machine can take a while, and giving up
        // mid-change would cost the display; yet one timeout plus the display layer's own
        // retries (about 2.5 s) must stay below a host's 8-second wait for its answer.
        std::chrono::milliseconds timeout{3000};
        std::chrono::milliseconds reconnectInterval{250};
        // How long one GET_OUTPUTS answers the queries (Waiter uptime, seconds).
        double snapshotMaxAge = 0.015;
    };

    // Null with a reason when the socket does not answer GET_VERSION within the timeout.
    static std::shared_ptr<SwayDisplaySystem> create(std::shared_ptr<Waiter> waiter,
                                                     Options options, std::string* error);
    // True when `socketPath` names a sway that answers GET_VERSION within `timeout`.
    static bool answers(const std::string& socketPath, std::chrono::milliseconds timeout);

    // Known once a removal has tried.
    std::optional<bool> unplugSupported();
    // The watch that moves the focus off parked spares (SwaySpareGuard), from the first
    // spare on: whether it is on, and how often it moved the focus.
    bool spareGuardWatching();
    uint64_t spareGuardMoves();

  private:
    SwayDisplaySystem(std::shared_ptr<Waiter> waiter, const Options& options);
};

}  // namespace platform
