/*
 * Creates and operates the descriptors that event sources wait on: duplicates, pidfds, timers and
 * event counters. Creation calls pass their raw result through one helper that either takes
 * ownership or captures errno. A timer is made first and armed separately; its expirations and an
 * eventfd's signals are both read back as a 64-bit count.
 */
#include "platform/linux/sys/FileDescriptors.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

namespace platform {

namespace {

// Takes a long because syscall() returns one. It must receive the result directly, before another
// call can change errno.
SysResult<UniqueFd> owned(long fd, const char* what) {
    if (fd < 0) {
        return SysError::fromErrno(what);
    }
    return UniqueFd(static_cast<int>(fd));
}

}  // namespace

SysResult<UniqueFd> duplicateFd(int fd) {
    if (fd < 0) {
        return SysError{EBADF, "duplicate descriptor"};
    }
    return owned(::fcntl(fd, F_DUPFD_CLOEXEC, 0), "duplicate descriptor");
}

SysResult<UniqueFd> openPidFd(pid_t pid) {
    if (pid <= 0) {
        return SysError{ESRCH, "open pidfd"};
    }
    // pidfds are always close-on-exec.
    return owned(::syscall(SYS_pidfd_open, pid, 0), "open pidfd");
}

SysResult<UniqueFd> makeTimerFd() {
    return owned(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "create timerfd");
}

SysStatus armTimer(int fd, double intervalSeconds) {
    if (fd < 0 || !std::isfinite(intervalSeconds) || intervalSeconds <= 0.0) {
        return SysError{EINVAL, "arm timer"};
    }
    // Far beyond any real interval; keeps the conversion in range.
    constexpr double kMaxSeconds = 1.0e9;
    if (intervalSeconds > kMaxSeconds) {
        intervalSeconds = kMaxSeconds;
    }
    // 1.5 seconds splits into 1 whole second and 500,000,000 nanoseconds. The fraction stays below
    // one, as tv_nsec requires.
    double whole = 0.0;
    const double fraction = std::modf(intervalSeconds, &whole);
    timespec interval{};
    interval.tv_sec = static_cast<time_t>(whole);
    interval.tv_nsec = static_cast<long>(fraction * 1.0e9);
    if (interval.tv_sec == 0 && interval.tv_nsec == 0) {
        interval.tv_nsec = 1;  // a zero value would disarm the timer
    }
    itimerspec setting{};
    // it_value sets the first expiry and it_interval the repeats; a zero interval would fire just
    // once.
    setting.it_interval = interval;
    setting.it_value = interval;
    if (::timerfd_settime(fd, 0, &setting, nullptr) != 0) {
        return SysError::fromErrno("arm timer");
    }
    return {};
}

SysResult<UniqueFd> makeEventFd() {
    return owned(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "create eventfd");
}

void signalEventFd(int fd) {
    const std::uint64_t one = 1;
    ssize_t written;
    do {
        written = ::write(fd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
    // EAGAIN means the counter is saturated: an event is pending anyway.
}

// The descriptor doesn't block, so with nothing pending the read fails with EAGAIN and the answer
// is false. Several events since the last read are collapsed into one true.
bool drainCounter(int fd) {
    std::uint64_t count = 0;
    ssize_t got;
    do {
        got = ::read(fd, &count, sizeof count);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof count) && count > 0;
}

bool writeAll(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero progress counts as failure, or the loop could spin forever. EAGAIN also ends here,
        // possibly with part of the text already written.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace platform
