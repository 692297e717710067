#pragma once

#include "platform/Dispatch.h"

namespace MainThread {

// True in a block of `mainQueue` (the main queue, or the one a test gives instead), or on
// the thread that runs the main loop.
inline bool isCurrent(const platform::DispatchQueue& mainQueue) {
    return mainQueue.isCurrent() || platform::isMainThread();
}

}  // namespace MainThread
