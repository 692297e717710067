#pragma once

#include <memory>
#include <string>

#include "platform/DisplayServices.h"
#include "platform/VirtualDisplayRuntime.h"

// One started display backend: the two display seams it serves, and what the helper says
// on standard error once it runs on it.
struct ChosenDisplayBackend {
    std::shared_ptr<platform::DisplayServices> services;
    std::shared_ptr<platform::VirtualDisplayRuntime> runtime;
    std::string description;
};
