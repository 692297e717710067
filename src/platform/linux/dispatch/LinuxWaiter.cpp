/*
 * Answers the Waiter calls from the monotonic clock and nanosleep, and passes the two main-thread
 * calls on to the platform functions of the same name. It holds no state.
 */
#include "platform/linux/dispatch/LinuxWaiter.h"

#include <time.h>

#include <cerrno>
#include <cmath>

#include "platform/Dispatch.h"

namespace platform {

double LinuxWaiter::uptime() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void LinuxWaiter::sleep(double seconds) {
    // Negated so that NaN returns here too, along with zero and negative waits.
    if (!(seconds > 0))
        return;
    timespec request{};
    // 2.25 seconds becomes tv_sec 2 and tv_nsec 250000000.
    request.tv_sec = static_cast<time_t>(std::floor(seconds));
    request.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    timespec remaining{};
    // Signals must not shorten the wait.
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
        request = remaining;
}

bool LinuxWaiter::isMainThread() {
    return platform::isMainThread();
}

void LinuxWaiter::runMainLoopFor(double seconds) {
    platform::runMainLoopFor(seconds);
}

}  // namespace platform
