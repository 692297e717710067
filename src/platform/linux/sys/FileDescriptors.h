#pragma once

// The Linux descriptors behind dispatch sources. Every descriptor is non-blocking and
// close-on-exec and comes owned; a failed creation answers the errno it met.

#include <sys/types.h>

#include <string_view>

#include "platform/linux/sys/SysResult.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {

// A close-on-exec duplicate of `fd`. Watching the duplicate keeps a source independent of
// what the caller later does with its own number, and lets two sources watch one file.
[[nodiscard]] SysResult<UniqueFd> duplicateFd(int fd);
// A pidfd that becomes readable when `pid` has exited; fails (ESRCH) when the pid is gone.
[[nodiscard]] SysResult<UniqueFd> openPidFd(pid_t pid);
// A monotonic timerfd, disarmed.
[[nodiscard]] SysResult<UniqueFd> makeTimerFd();
// Starts `fd` firing every `intervalSeconds`, first after one interval.
[[nodiscard]] SysStatus armTimer(int fd, double intervalSeconds);
// A counting eventfd starting at 0.
[[nodiscard]] SysResult<UniqueFd> makeEventFd();
// Adds one to the count. A saturated counter already has an event pending, so that is no
// failure.
void signalEventFd(int fd);
// Reads and resets the count of a timerfd or eventfd; true when it was above zero.
[[nodiscard]] bool drainCounter(int fd);
// Writes all of `text`, going on after interruptions and short writes; false on failure.
bool writeAll(int fd, std::string_view text);

}  // namespace platform
