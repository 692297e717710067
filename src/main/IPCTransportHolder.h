#pragma once

#include <memory>

#include "ipc/DisplayHelperPortServer.h"
#include "platform/Mutex.h"

// The running port server, shared between start-up and every way of stopping it.
struct IPCTransportHolder {
    platform::Mutex lock;
    // Set only after a successful start; taken and cleared under `lock` to stop.
    std::unique_ptr<DisplayHelperPortServer> server QVD_GUARDED_BY(lock);
};
