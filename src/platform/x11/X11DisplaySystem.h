#pragma once

// The displays of a running X server: both display seams, on the display kit
// (OutputDisplaySystem) with the X11 output driver. A virtual display is a RandR 1.5 monitor
// over a region of the grown screen (XRRSetMonitor, a name of ours, no outputs), which every
// window manager that follows RandR or Xinerama treats as a screen. How each seam operation
// is done on X:
//
// - create (makeDisplay, then its first applySettings): a monitor named "QVD-<n>" is set in
//   one server grab: the screen grows to hold it, then placement moves it (below).
// - placement (a transaction's origin and mode, completed): one grab lays out the main
//   display and our monitors relative to the main display. X has no negative coordinates,
//   so a display left of or above the main display moves the main CRTC right or down by as
//   much (and back when it goes). The screen is then sized exactly to the layout.
// - resize in place (applySettings and placement again): the monitor of the same name is
//   deleted and set again in the same grab (setting a present name again is refused).
// - arrangement: as placement; the main display's position in the seams stays (0, 0), as
//   on every backend, whatever X had to do with its CRTC.
// - HiDPI: X has no per-monitor scale. A HiDPI display of W x H points is a monitor of
//   2W x 2H pixels whose physical size (mwidth/mheight) gives it twice the main display's
//   density, which DPI-aware toolkits honour. Its mode reports W x H points backed by
//   2W x 2H pixels (the scale read back from that density), at no known refresh rate
//   (a monitor has no timing), and the display layer's checks decide as anywhere else.
//   Along the main display's edge it touches it is centred in pixels as in points.
// - release (dropping the display object) and host death (the engine releases): the
//   monitor is deleted, the main display moved back and the screen shrunk, in one grab.
//   A spare the kit would park (a monitor taken back from a helper before us) is deleted
//   the same way: a monitor cannot be put out of a window manager's sight.
// - the server gone: every display is lost; the kit connects again and serves a new server
//   on the same display. Xlib's exit on a lost connection is turned off (XErrorTrap).
// - the server not answering (stopped, hung): a call that waits past its bound has its
//   connection shut down (XCallDeadline), which is then the server gone, above.
// - another client shrinking the screen (`xrandr --auto` recomputes it from the CRTCs and
//   leaves our monitor outside it): RandR's screen-change events wake the driver's
//   watcher, which lays the screen out again as we left it.
// - another client deleting or setting a monitor: X tells no client of it, so the watcher
//   cannot; the next change reads the monitors under its grab, and sets ours again.
// - a helper killed earlier: its monitors outlive it, as X keeps monitors until the server
//   resets. The kit's record (`recordPath`) names them with the server instance (its pid
//   and start time) and the helper that kept them; the next helper on that server takes
//   them back as spares and deletes them. Our monitors are known by their name's prefix, so
//   a stray one is never taken for the main display.
// - capture: {"backend":"x11","display":":N","monitor":"QVD-1","x":…,"y":…,"width":…,
//   "height":…}, the monitor's rectangle of the screen in pixels, for `x11vnc -clip`.
//
// Thread-safe: the kit's mutex; the driver's own between the kit's calls and its watcher.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/Waiter.h"
#include "platform/displaykit/OutputDisplaySystem.h"

namespace platform {

class X11DisplaySystem : public OutputDisplaySystem {
  public:
    struct Options {
        // Empty: $DISPLAY.
        std::string display;
        // The RandR monitor that is the main display; else the primary one, else the first.
        std::optional<std::string> mainMonitor;
        // Empty: nothing noted, nothing taken back.
        std::string recordPath;
        // The helper process the record is kept for; 0: this one.
        pid_t helperPid = 0;
        std::chrono::milliseconds timeout{2000};
        std::chrono::milliseconds reconnectInterval{250};
    };

    // Null with a reason when no X server with RandR 1.5 answers at `display`.
    static std::shared_ptr<X11DisplaySystem> create(std::shared_ptr<Waiter> waiter, Options options,
                                                    std::string* error);
    // True when an X server answers at `display` within `timeout`, has RandR 1.5 and is no
    // XWayland (its outputs named XWAYLAND<n>): monitors there show on no Wayland desktop.
    static bool answers(const std::string& display, std::chrono::milliseconds timeout,
                        std::string* why = nullptr);

    // The display it runs on (":N"), once connected.
    std::string displayName();
    // How often the layout was restored after another client changed it.
    uint64_t restores();

  private:
    X11DisplaySystem(std::shared_ptr<Waiter> waiter, const Options& options);
};

}  // namespace platform
