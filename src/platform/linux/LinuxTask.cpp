#include "platform/linux/LinuxTask.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/Mutex.h"
#include "platform/linux/ChildProcess.h"
#include "platform/linux/FileDescriptors.h"
#include "platform/linux/LinuxBundle.h"

namespace platform {

// Co-owned by the task and its waiter thread. The thread handle carries no guard because the
// waiter itself does not touch it.
struct LinuxTask::Shared {
    Mutex mutex;
    bool running QVD_GUARDED_BY(mutex) = false;
    UniqueFd pidfd QVD_GUARDED_BY(mutex);
    std::thread waiter;
};

LinuxTask::~LinuxTask() {
    if (!shared_)
        return;
    // The waiter only ends with the child; hand it off rather than block here.
    if (shared_->waiter.joinable())
        shared_->waiter.detach();
}

void LinuxTask::setTerminationHandler(std::function<void()> handler) {
    handler_ = std::move(handler);
}

bool LinuxTask::launchAndReturnError(std::string& errorDescription) {
    // A set shared_ marks the task as used, even after the child has ended, so each object
    // launches at most one child.
    if (shared_) {
        errorDescription = "The task was already launched.";
        return false;
    }
    const SysResult<pid_t> started = ChildProcess::spawn(path_, arguments_);
    if (!started) {
        errorDescription = std::strerror(started.error().code);
        return false;
    }
    const pid_t pid = started.value();
    auto shared = std::make_shared<Shared>();
    {
        MutexLock lock(shared->mutex);
        shared->running = true;
        // Without a pidfd terminate() does nothing rather than risk signalling a reused pid.
        if (auto pidfd = openPidFd(pid))
            shared->pidfd = std::move(*pidfd);
    }
    shared_ = shared;
    // The lambda holds its own reference to the block and a copy of the handler, so a handler set
    // after launch has no effect on this child.
    shared->waiter = std::thread([shared, pid, handler = handler_] {
        int status = 0;
        // An interrupted wait is repeated; otherwise a signal would be taken for the end of the
        // child.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            // The state is cleared and the lock dropped before the handler runs, so a handler that
            // calls isRunning() gets false and does not deadlock.
            MutexLock lock(shared->mutex);
            shared->running = false;
            shared->pidfd.reset();
        }
        if (handler)
            handler();
    });
    return true;
}

bool LinuxTask::isRunning() {
    if (!shared_)
        return false;
    MutexLock lock(shared_->mutex);
    return shared_->running;
}

void LinuxTask::terminate() {
    if (!shared_)
        return;
    MutexLock lock(shared_->mutex);
    // Between the reaping and the reset the pidfd still names the ended child, so the signal fails
    // instead of reaching another process.
    if (shared_->running && shared_->pidfd.valid()) {
        ::syscall(SYS_pidfd_send_signal, shared_->pidfd.get(), SIGTERM, nullptr, 0);
    }
}

std::string LinuxTaskFactory::registrationToolPath() {
    if (!toolPath_.empty())
        return toolPath_;
    const std::string exe = LinuxBundle::runningExecutablePath();
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string{} : exe.substr(0, slash) + "/qvd-lsregister";
}

}  // namespace platform
