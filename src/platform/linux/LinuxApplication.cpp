/*
 * Runs the application on the main dispatch queue and turns termination signals into an orderly
 * shutdown. The constructor blocks the signals and opens a signalfd; run() watches it, informs the
 * delegate and stays in the main loop until terminate() stops it. Timers are dispatch sources on
 * the same queue.
 */
#include "platform/linux/LinuxApplication.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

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

// When the source cannot be made, source_ stays null: the timer then never fires, isValid() is
// false and invalidate() does nothing.
class MainQueueTimer final : public Timer {
  public:
    MainQueueTimer(double interval, bool repeats, std::function<void()> block) {
        source_ = DispatchSource::makeTimer(interval, DispatchQueue::main());
        if (!source_)  // a bad interval or no descriptor left: an invalid timer
            return;
        // The source holds the handler, so a strong pointer inside the handler would form a cycle
        // and keep the source alive.
        std::weak_ptr<DispatchSource> weakSource = source_;
        source_->setEventHandler([weakSource, repeats, block = std::move(block)] {
            // A one-shot timer cancels its source before the block runs, not after.
            if (!repeats) {
                if (auto source = weakSource.lock())
                    source->cancel();
            }
            if (block)
                block();
        });
        source_->setCancelHandler([] {});
        source_->resume();
    }
    ~MainQueueTimer() override { invalidate(); }
    void invalidate() override {
        if (source_ && !source_->isCancelled())
            source_->cancel();
    }
    bool isValid() const override { return source_ && !source_->isCancelled(); }

  private:
    std::shared_ptr<DispatchSource> source_;
};

}  // namespace

LinuxApplication::LinuxApplication() {
    // The mask applies to this thread and to threads it starts later, so the application must be
    // constructed before other threads exist. The same set goes to signalfd, which only delivers
    // signals that are blocked from their default action.
    const sigset_t set = terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writes to a terminal or socket that went away fail with EPIPE instead of killing us.
    ::signal(SIGPIPE, SIG_IGN);
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

LinuxApplication::~LinuxApplication() {
    // The source is cancelled and released before the descriptor it watches is closed.
    if (signalSource_)
        signalSource_->cancel();
    signalSource_.reset();
    if (signalFd_ >= 0)
        ::close(signalFd_);
}

void LinuxApplication::run() {
    if (signalFd_ >= 0 && !signalSource_) {
        signalSource_ = DispatchSource::makeRead(signalFd_, DispatchQueue::main());
        if (signalSource_) {  // else no descriptor left: signals stay blocked and unread
            const int fd = signalFd_;
            signalSource_->setEventHandler([this, fd] {
                signalfd_siginfo info{};
                bool got = false;
                // Reads until nothing is left, so several waiting signals lead to one terminate().
                // info then holds the last one read, and that number is recorded.
                while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                    got = true;
                if (!got)
                    return;
                if (terminationSignal_ == 0)
                    terminationSignal_ = static_cast<int>(info.ssi_signo);
                terminate();
            });
            signalSource_->setCancelHandler([] {});
            signalSource_->resume();
        }
    }
    if (auto delegate = delegate_.lock())
        delegate->applicationDidFinishLaunching();
    // The delegate may already have called terminate() while launching; the stop request is then
    // in the past, so the loop is not entered.
    if (!terminating_)
        runMainLoop();
    if (signalSource_)
        signalSource_->cancel();
    // Let the cancel handler run while the application still exists.
    drainMainQueue(0.2);
    signalSource_.reset();
}

void LinuxApplication::terminate() {
    // Makes repeated calls harmless, including one made by the delegate from
    // applicationWillTerminate().
    if (terminating_)
        return;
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
