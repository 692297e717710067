/*
 * Runs the main loop and turns the termination signals into an ordinary quit. The constructor
 * blocks the signals and opens a signalfd, and run() watches that descriptor with a dispatch
 * source whose handler records the signal and calls terminate(). That call tells the delegate and
 * stops the loop, after which run() cancels the source and drains the queue before releasing it.
 */
#include "platform/linux/desktop/LinuxApplication.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/dispatch/MainQueueTimer.h"

namespace platform {
namespace {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

SysResult<UniqueFd> LinuxApplication::openTerminationSignals() {
    const sigset_t set = terminationSignals();
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0)
        return SysError{error, "pthread_sigmask"};
    // Non-blocking mode is what ends the loop in readTerminationSignal(): with nothing left to
    // read, read() fails with EAGAIN instead of stalling the main queue.
    UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd)
        return SysError::fromErrno("signalfd");
    return fd;
}

SysResult<int> LinuxApplication::readTerminationSignal(int fd) {
    signalfd_siginfo info{};
    int signal = 0;
    // Reads until the descriptor is empty. With two signals pending, two reads succeed, the third
    // fails with EAGAIN, and the second signal is returned.
    for (;;) {
        const ssize_t n = ::read(fd, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) {
            signal = static_cast<int>(info.ssi_signo);
            continue;
        }
        // An error counts only while no signal has been read; otherwise the signal already in hand
        // is returned.
        if (n < 0 && errno != EAGAIN && errno != EINTR && signal == 0)
            return SysError::fromErrno("read signalfd");
        return signal;
    }
}

LinuxApplication::LinuxApplication() {
    // Writes to a terminal or socket that went away fail with EPIPE instead of killing us.
    ::signal(SIGPIPE, SIG_IGN);
    // Without the descriptor the signals stay blocked and unread: the helper then ends
    // only through its own quit.
    if (auto fd = openTerminationSignals())
        signalFd_ = std::move(fd.value());
}

LinuxApplication::~LinuxApplication() {
    if (signalSource_)
        signalSource_->cancel();
    signalSource_.reset();
}

void LinuxApplication::run() {
    if (signalFd_ && !signalSource_) {
        signalSource_ = DispatchSource::makeRead(signalFd_.get(), DispatchQueue::main());
        if (signalSource_) {  // else no descriptor left: signals stay blocked and unread
            const int fd = signalFd_.get();
            signalSource_->setEventHandler([this, fd] {
                const auto signal = readTerminationSignal(fd);
                if (!signal || signal.value() == 0)
                    return;
                // The first signal recorded is kept, so a later one cannot change what
                // terminationSignal() reports.
                if (terminationSignal_ == 0)
                    terminationSignal_ = signal.value();
                terminate();
            });
            signalSource_->setCancelHandler([] {});
            signalSource_->resume();
        }
    }
    if (auto delegate = delegate_.lock())
        delegate->applicationDidFinishLaunching();
    // A delegate that calls terminate() while launching has already set terminating_, and the loop
    // is then not entered.
    if (!terminating_)
        runMainLoop();
    if (signalSource_)
        signalSource_->cancel();
    // Let the cancel handler run while the application still exists.
    drainMainQueue(0.2);
    signalSource_.reset();
}

void LinuxApplication::terminate() {
    if (terminating_)
        return;
    // Set before the delegate is told, so a terminate() made from applicationWillTerminate()
    // returns at once instead of recursing.
    terminating_ = true;
    if (auto delegate = delegate_.lock())
        delegate->applicationWillTerminate();
    stopMainLoop();
}

std::shared_ptr<Timer> LinuxApplication::scheduledTimer(double intervalSeconds, bool repeats,
                                                        std::function<void()> block) {
    return std::make_shared<MainQueueTimer>(intervalSeconds, repeats, std::move(block));
}

}  // namespace platform
