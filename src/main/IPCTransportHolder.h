#pragma once

#include <memory>
#include <mutex>

#include "ipc/DisplayHelperPortServer.h"

// The running port server, shared between start-up and every way of stopping it.
struct IPCTransportHolder {
    std::mutex lock;
    // Set only after a successful start; taken and cleared under `lock` to stop.
    std::unique_ptr<DisplayHelperPortServer> server;
};
