#pragma once

// A virtual clock for the display backend and the engine: sleep and runMainLoopFor advance
// it at once and are recorded, so tests can assert wait budgets without waiting. Time is
// kept in whole nanoseconds so that sums of 0.02 s / 0.04 s steps do not drift.

#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/Waiter.h"

namespace testsupport {

class FakeWaiter : public platform::Waiter {
  public:
    enum class Kind { sleep, runMainLoop };
    struct Wait {
        Kind kind;
        double seconds;
        double startedAt;
    };

    explicit FakeWaiter(double start = 0.0) : nanos_(toNanos(start)) {}

    double uptime() override {
        std::lock_guard lock(mutex_);
        return seconds(nanos_);
    }

    void sleep(double s) override { wait(Kind::sleep, s); }
    void runMainLoopFor(double s) override { wait(Kind::runMainLoop, s); }

    bool isMainThread() override {
        std::lock_guard lock(mutex_);
        return mainThread_;
    }
    void setMainThread(bool value) {
        std::lock_guard lock(mutex_);
        mainThread_ = value;
    }

    // Moves the clock by hand (engine lease tests).
    void advance(double s) {
        std::lock_guard lock(mutex_);
        nanos_ += toNanos(s);
    }

    // Called after every recorded wait with the clock after it (outside the lock), so a
    // test can change the world while the code under test waits.
    void setOnWait(std::function<void(double now)> hook) {
        std::lock_guard lock(mutex_);
        onWait_ = std::move(hook);
    }

    std::vector<Wait> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }
    void clearWaits() {
        std::lock_guard lock(mutex_);
        waits_.clear();
    }
    size_t count(Kind kind, double s) const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const Wait& w : waits_) {
            if (w.kind == kind && toNanos(w.seconds) == toNanos(s))
                ++n;
        }
        return n;
    }
    double totalWaited() const {
        std::lock_guard lock(mutex_);
        int64_t n = 0;
        for (const Wait& w : waits_)
            n += toNanos(w.seconds);
        return seconds(n);
    }

  private:
    static int64_t toNanos(double s) { return static_cast<int64_t>(std::llround(s * 1e9)); }
    static double seconds(int64_t nanos) { return static_cast<double>(nanos) / 1e9; }

    void wait(Kind kind, double s) {
        std::function<void(double)> hook;
        double now = 0;
        {
            std::lock_guard lock(mutex_);
            waits_.push_back({kind, s, seconds(nanos_)});
            nanos_ += toNanos(s);
            now = seconds(nanos_);
            hook = onWait_;
        }
        if (hook)
            hook(now);
    }

    mutable std::mutex mutex_;
    int64_t nanos_ = 0;
    bool mainThread_ = false;
    std::vector<Wait> waits_;
    std::function<void(double)> onWait_;
};

}  // namespace testsupport
