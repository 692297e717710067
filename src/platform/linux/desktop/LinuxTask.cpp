/*
 * Starts a child process and follows it to its exit, and finds the registration tool. A successful
 * launch creates one Shared block, held by both the task and its waiter thread; the waiter reaps
 * the child, clears the running state under the mutex and then calls the handler. isRunning() and
 * terminate() read the same state under that mutex.
 */
#include "platform/linux/desktop/LinuxTask.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/Mutex.h"
#include "platform/linux/sys/ChildProcess.h"
#include "platform/linux/sys/FileDescriptors.h"
#include "platform/linux/desktop/LinuxBundle.h"

namespace platform {

// Outlives the task when the task is destroyed first, because the waiter's lambda holds its own
// reference. The thread member is outside the mutex: only the launch assigns it and only the
// destructor detaches it.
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
    // One launch per task. A failed spawn leaves shared_ empty, so the launch can be tried again.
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
        // Set before the waiter starts; otherwise a child that exits at once could have its false
        // overwritten by this true.
        shared->running = true;
        // Without a pidfd terminate() does nothing rather than risk signalling a reused pid.
        if (auto pidfd = openPidFd(pid))
            shared->pidfd = std::move(*pidfd);
    }
    shared_ = shared;
    // The handler is copied here, so setting another one after launch has no effect on this child.
    // It runs on the waiter thread.
    shared->waiter = std::thread([shared, pid, handler = handler_] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            MutexLock lock(shared->mutex);
            shared->running = false;
            shared->pidfd.reset();
        }
        // Called after the lock is released, so the handler can call isRunning() without deadlock
        // and gets false.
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
    if (shared_->running && shared_->pidfd.valid()) {
        ::syscall(SYS_pidfd_send_signal, shared_->pidfd.get(), SIGTERM, nullptr, 0);
    }
}

std::string LinuxTaskFactory::toolPathForExecutable(const std::string& executablePath) {
    const size_t slash = executablePath.rfind('/');
    if (slash == std::string::npos)
        return {};
    const std::string folder = executablePath.substr(0, slash);
    const std::string beside = folder + "/qvd-lsregister";
    if (::access(beside.c_str(), X_OK) == 0)
        return beside;
    const size_t parentSlash = folder.rfind('/');
    // For "/helper" the folder is empty and has no parent, so "/qvd-lsregister" is returned
    // unchecked.
    if (parentSlash == std::string::npos)
        return beside;
    // For "/opt/x/bin/helper" this gives "/opt/x/libexec/quelna-vd/qvd-lsregister".
    const std::string installed =
        folder.substr(0, parentSlash) + "/libexec/quelna-vd/qvd-lsregister";
    return ::access(installed.c_str(), X_OK) == 0 ? installed : beside;
}

std::string LinuxTaskFactory::registrationToolPath() {
    if (!toolPath_.empty())
        return toolPath_;
    return toolPathForExecutable(LinuxBundle::runningExecutablePath());
}

}  // namespace platform
