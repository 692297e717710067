#pragma once

// The displays of a running GNOME (mutter) session, both display seams at once, on the
// display kit: a virtual display is a virtual monitor of mutter's. How the seams map onto
// mutter:
//
// - Create (makeDisplay, then its first applySettings): a screen-cast session of our own
//   on the session bus (CreateSession; RecordVirtual with the pointer drawn in and as a
//   platform monitor, so the desktop lays it out like a real one; Start), and on
//   PipeWireStreamAdded a PipeWire consumer of its node that offers exactly one format:
//   BGRx of the wanted pixel size, framerate 0/1, maxFramerate up to the wanted rate. The
//   monitor exists once mutter has taken that size; the stream does not say which connector
//   it made, so the new connector is the one GetCurrentState gains, of that size.
// - Mode and scale: the pixel size is the stream's; HiDPI is scale 2 of the logical monitor
//   (ApplyMonitorsConfig, method temporary: no "keep these settings" question, gone with
//   the session). Mutter only offers scales whose points cover at least 800 x 480, so
//   smaller HiDPI sizes are refused. Mutter takes the stream's rate only with a size: a
//   faster monitor serves a slower rate as it is, and a higher rate at the same size goes by
//   a size two pixels taller and back.
// - Resize in place: the same stream offers the new size (pw_stream_update_params); mutter
//   keeps the connector but configures the monitor anew (scale 1, a place of its own), so
//   once its MonitorsChanged signals stop, scale and position are applied again in the same
//   batch, and looked at once more in case mutter's own configuration came late.
// - Arrangement: ApplyMonitorsConfig with every logical monitor listed (mutter refuses any
//   other), the layout moved so that its top-left corner is 0,0 as mutter wants. Positions
//   are points in the logical layout mode; in the physical one (GNOME's default) each
//   monitor keeps its edge and centre relation to the primary monitor (MutterLayoutFrame),
//   so "right" is right of it and centred in pixels.
// - The main display is mutter's primary monitor; other monitors are displays the backend
//   did not make. Mutter has no mirroring (see the kit).
// - Release: Session.Stop; the monitor leaves GetCurrentState within a bound.
// - Host death: the session belongs to our bus connection, and mutter removes its monitor
//   when that connection goes (the helper killed), within about 2 s.
// - Taken away: Session.Closed (the desktop's "stop sharing", the × of GNOME Shell's
//   screen-sharing indicator) or mutter leaving the bus ends the session; the monitor is
//   gone from the next listing and the display is lost. A new mutter on the same bus is a
//   new desktop instance (its unique name), served from then on.
// - Capture: {"backend":"gnome","output":<connector>}. A host streams the display by its
//   connector through a screen cast of its own (RecordMonitor), which works while our
//   consumer holds the virtual stream. The virtual stream's node is not handed out: while
//   our consumer holds it a second consumer gets no frames, and one that negotiates another
//   size resizes the monitor.
// - Bounds: every D-Bus call, the wait for PipeWireStreamAdded, the negotiation (a size
//   mutter cannot take leaves a consumer unanswered for a long time) and each wait for
//   GetCurrentState to show a change are bounded (MutterDriverTiming).
//
// Detected by behaviour, not by version: the interface is mutter's private one.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/Waiter.h"
#include "platform/displaykit/OutputDisplaySystem.h"
#include "platform/linux/dbus/SessionBus.h"
#include "platform/gnome/MutterOutputDriver.h"

namespace platform {

class GnomeDisplaySystem : public OutputDisplaySystem {
  public:
    struct Options {
        // The session bus mutter is on.
        std::string busAddress;
        std::optional<std::string> mainOutput;
        MutterDriverTiming timing;
        std::chrono::milliseconds reconnectInterval{250};
        // How long the first connection and mutter's names may take to answer.
        std::chrono::milliseconds probeTimeout{2000};
    };

    // Null with a reason when the bus or mutter's screen-cast and display-config services do
    // not answer within the probe timeout.
    static std::shared_ptr<GnomeDisplaySystem> create(std::shared_ptr<Waiter> waiter,
                                                      Options options, std::string* error);

    // The PipeWire node of a display's own stream; nothing for an unknown or lost one.
    std::optional<uint32_t> streamNode(uint32_t display);

    ~GnomeDisplaySystem() override;

  private:
    GnomeDisplaySystem(std::shared_ptr<Waiter> waiter, std::shared_ptr<SessionBus> bus,
                       std::unique_ptr<MutterOutputDriver> driver, OutputDisplayOptions options);

    std::shared_ptr<SessionBus> bus_;
};

}  // namespace platform
