#pragma once

// Which display system the helper runs on, from its environment:
//   QVD_DISPLAY_BACKEND   "auto" (default): sway when $SWAYSOCK names a socket that answers
//                         within a second, else the simulation; "sway"; "sim".
//   SWAYSOCK              sway's IPC socket.
//   QVD_SWAY_MAIN_OUTPUT  the sway output that is the main display (default: the first
//                         active output the helper did not make).
//   QVD_SIM_CONFIG        the simulation's settings (checked whichever backend runs).
// Lives beside the program entry, not in a library: it is the one place that knows the
// implementations.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/DisplayServices.h"
#include "platform/VirtualDisplayRuntime.h"
#include "platform/Waiter.h"

struct ChosenDisplayBackend {
    std::shared_ptr<platform::DisplayServices> services;
    std::shared_ptr<platform::VirtualDisplayRuntime> runtime;
    // What the helper says on standard error once it runs on it.
    std::string description;
};

using EnvironmentGetter = std::function<std::optional<std::string>(const char* name)>;

// Nothing, with a one-line reason, when the setting is wrong or a named backend cannot start.
std::optional<ChosenDisplayBackend> chooseDisplayBackend(const EnvironmentGetter& env,
                                                         std::shared_ptr<platform::Waiter> waiter,
                                                         std::string* error);
