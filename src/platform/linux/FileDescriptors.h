#pragma once

// The Linux descriptors behind dispatch sources. Every descriptor is non-blocking and
// close-on-exec; a failed creation answers -1.

#include <sys/types.h>

#include <string_view>

namespace platform {

void closeFd(int fd);
// A close-on-exec duplicate of `fd`. Watching the duplicate keeps a source independent of
// what the caller later does with its own number, and lets two sources watch one file.
int duplicateFd(int fd);
// A pidfd that becomes readable when `pid` has exited; -1 when the pid is gone.
int openPidFd(pid_t pid);
// A monotonic timerfd, disarmed.
int makeTimerFd();
// Starts `fd` firing every `intervalSeconds`, first after one interval.
bool armTimer(int fd, double intervalSeconds);
// A counting eventfd starting at 0.
int makeEventFd();
void signalEventFd(int fd);
// Reads and resets the count of a timerfd or eventfd; true when it was above zero.
bool drainCounter(int fd);
// Writes all of `text`, going on after interruptions and short writes; false on failure.
bool writeAll(int fd, std::string_view text);

}  // namespace platform
