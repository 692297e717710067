#pragma once

// Clock and waiting for the display backend: the online wait and the placement retries
// measure their budgets in uptime and wait through here, so tests can run them on a
// virtual clock.

namespace platform {

class Waiter {
  public:
    virtual ~Waiter() = default;

    // Monotonic seconds since an arbitrary start (the process's system uptime).
    virtual double uptime() = 0;
    // Blocks the calling thread.
    virtual void sleep(double seconds) = 0;
    // True on the thread that runs the main loop.
    virtual bool isMainThread() = 0;
    // Runs the main loop in its default mode for `seconds` (main thread only).
    virtual void runMainLoopFor(double seconds) = 0;
};

}  // namespace platform
