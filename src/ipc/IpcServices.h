#pragma once

// The platform services the IPC code runs on. Whoever builds a client or a server hands
// them in: the program's entry point the real ones, a test its own.

#include <memory>

#include "platform/CodeSigning.h"
#include "platform/MachPorts.h"

struct IpcServices {
    std::shared_ptr<platform::MachPorts> ports;
    // Decides who a peer is; without it no peer passes a signature check.
    std::shared_ptr<platform::CodeSigning> signing;
};
