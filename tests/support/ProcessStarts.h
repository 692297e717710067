#pragma once

// When a process started, as /proc counts it: whole clock ticks since boot.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/linux/sys/ProcFacts.h"
#include "platform/linux/sys/ProcessImages.h"

namespace testsupport {

inline int64_t tickNs() {
    return 1'000'000'000 / ::sysconf(_SC_CLK_TCK);
}

// The start of `pid` in clock ticks since boot; 0 when it cannot be read.
inline uint64_t startTicksOf(pid_t pid) {
    auto process = platform::ProcFacts::open(pid);
    if (!process)
        return 0;
    const auto stat = process->stat();
    return stat ? stat->startTime : 0;
}

// A moment (CLOCK_BOOTTIME, ns) past the whole tick `pid` started in: at most a tick away.
inline int64_t aTickAfterTheStartOf(pid_t pid) {
    const auto ticks = static_cast<int64_t>(startTicksOf(pid));
    while (platform::ProcessImages::bootNowNs() / tickNs() <= ticks)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return platform::ProcessImages::bootNowNs();
}

}  // namespace testsupport
