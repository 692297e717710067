/*
 * Checks LinuxWaiter against the real clock and real threads: a sleep lasts at least the requested
 * time, and running the main loop executes work queued on the main queue.
 */
#include "platform/linux/dispatch/LinuxWaiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Dispatch.h"

namespace {

TEST(LinuxWaiterTest, UptimeIsMonotonicAndSleepWaits) {
    platform::LinuxWaiter waiter;
    const double before = waiter.uptime();
    waiter.sleep(0.005);
    const double after = waiter.uptime();
    EXPECT_GE(after - before, 0.005);
    // Zero and negative durations must return without moving uptime backwards.
    waiter.sleep(0);
    waiter.sleep(-1);
    EXPECT_GE(waiter.uptime(), after);
}

TEST(LinuxWaiterTest, RunsTheMainLoopOnTheMainThread) {
    platform::LinuxWaiter waiter;
    ASSERT_TRUE(waiter.isMainThread());
    bool ran = false;
    platform::DispatchQueue::main()->async([&] { ran = true; });
    waiter.runMainLoopFor(0.01);
    EXPECT_TRUE(ran);

    // Starts true so that only the thread's own answer can turn it false.
    std::atomic<bool> elsewhere{true};
    std::thread([&] { elsewhere = waiter.isMainThread(); }).join();
    EXPECT_FALSE(elsewhere);
}

}  // namespace
