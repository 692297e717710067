#pragma once

// The display backends of this program, as the rows of a DisplayBackendTable, and the
// choice among them from the helper's environment:
//   QVD_DISPLAY_BACKEND   a row's name, or "auto" (the default; see DisplayBackendTable.h).
//   SWAYSOCK              sway's IPC socket.
//   QVD_SWAY_MAIN_OUTPUT  the sway output that is the main display (default: the first
//                         active output the helper did not make).
//   DBUS_SESSION_BUS_ADDRESS  the session bus GNOME's mutter is on (else $XDG_RUNTIME_DIR/bus);
//   XDG_CURRENT_DESKTOP   a session naming another desktop than GNOME has no mutter to ask.
//   DISPLAY               the X server whose RandR monitors the x11 backend makes.
//   QVD_X11_MAIN_MONITOR  the RandR monitor that is the main display (default: the primary
//                         one, else the first that the helper did not make).
//   QVD_SIM_CONFIG        the simulation's settings; asks "auto" for the simulation, and is
//                         checked whichever backend runs.
// Lives beside the program entry, not in a library: it is the one place that knows the
// implementations.

#include <memory>
#include <optional>
#include <string>

#include "main/DisplayBackendTable.h"
#include "platform/Waiter.h"

const DisplayBackendTable& displayBackendTable();

// Nothing, with a one-line reason, when a setting is wrong or a named backend cannot start.
std::optional<DisplayBackendTable::Choice> chooseDisplayBackend(
    const EnvironmentGetter& env, std::shared_ptr<platform::Waiter> waiter, std::string* error,
    PendingDisplayBackend::StartedCallback onLateStart);
