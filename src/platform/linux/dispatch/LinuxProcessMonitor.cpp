#include "platform/linux/dispatch/LinuxProcessMonitor.h"

#include <signal.h>

#include <cerrno>

namespace platform {

int LinuxProcessMonitor::existenceTest(pid_t pid) {
    // kill() with 0 or a negative pid addresses a process group, not one process.
    if (pid <= 0) {
        return EINVAL;
    }
    if (::kill(pid, 0) == 0) {
        return 0;
    }
    return errno;
}

std::shared_ptr<DispatchSource> LinuxProcessMonitor::makeExitSource(
    pid_t pid, std::shared_ptr<DispatchQueue> queue) {
    return DispatchSource::makeProcessExit(pid, std::move(queue));
}

std::shared_ptr<ProcessMonitor> makeLinuxProcessMonitor() {
    return std::make_shared<LinuxProcessMonitor>();
}

}  // namespace platform
