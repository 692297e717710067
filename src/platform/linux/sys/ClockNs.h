#pragma once

// Nanosecond readings of the kernel's clocks. A peer's record and the kernel's arrival
// stamps of its messages are compared on CLOCK_REALTIME, the clock the stamps use.

#include <time.h>

#include <cstdint>

namespace platform {

inline int64_t clockNs(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

inline int64_t realtimeNs() {
    return clockNs(CLOCK_REALTIME);
}

inline int64_t monotonicNs() {
    return clockNs(CLOCK_MONOTONIC);
}

}  // namespace platform
