#pragma once

#include "platform/Waiter.h"

namespace platform {

// CLOCK_MONOTONIC uptime, thread sleeps, and the process's main loop.
class LinuxWaiter : public Waiter {
  public:
    double uptime() override;
    void sleep(double seconds) override;
    bool isMainThread() override;
    void runMainLoopFor(double seconds) override;
};

}  // namespace platform
