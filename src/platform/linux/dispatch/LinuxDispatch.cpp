// Serial queues on a thread each, the main queue drained by the main loop, semaphores, and
// event sources: a serial queue's thread watches its own sources (QueueEventSet) and runs
// their handlers itself; the main queue's are watched by one shared epoll thread
// (EpollReactor) that posts their handlers to the main queue.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Check.h"
#include "platform/Mutex.h"
#include "platform/linux/dispatch/EpollReactor.h"
#include "platform/linux/sys/FileDescriptors.h"
#include "platform/linux/dispatch/QueueEventSet.h"
#include "platform/linux/dispatch/WorkerSignals.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
using Block = std::function<void()>;

// Longer than any run of this program; keeps the time arithmetic clear of overflow.
constexpr double kMaxWaitSeconds = 1.0e9;

Clock::time_point deadlineAfter(double seconds) {
    if (!(seconds > 0.0)) {  // also NaN
        return Clock::now();
    }
    if (seconds > kMaxWaitSeconds) {
        seconds = kMaxWaitSeconds;
    }
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// What a queue's blocks see while they run: the label and the queue-specific values. It
// outlives the queue object as long as one of its blocks or its thread still runs.
struct QueueContext {
    explicit QueueContext(std::string l) : label(std::move(l)) {}

    void* specific(const void* key) {
        MutexLock lock(specificMutex);
        auto it = specifics.find(key);
        return it == specifics.end() ? nullptr : it->second;
    }
    void setSpecific(const void* key, void* value) {
        MutexLock lock(specificMutex);
        if (value == nullptr) {
            specifics.erase(key);
        } else {
            specifics[key] = value;
        }
    }

    const std::string label;
    Mutex specificMutex;
    std::unordered_map<const void*, void*> specifics QVD_GUARDED_BY(specificMutex);
};

// The queue whose block runs on this thread right now.
thread_local QueueContext* tCurrentQueue = nullptr;

class CurrentQueueScope {
  public:
    explicit CurrentQueueScope(QueueContext* context) : previous_(tCurrentQueue) {
        tCurrentQueue = context;
    }
    ~CurrentQueueScope() { tCurrentQueue = previous_; }
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

  private:
    QueueContext* previous_;
};

// Runs `work` on a queue through `post` and waits for it.
template <typename Post>
void postAndWait(Post&& post, const Block& work) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    post([&work, &done] {
        work();
        done.set_value();
    });
    finished.wait();
}

// ---------------------------------------------------------------------------------------
// Serial queues

// Blocks run back to back before the queue looks at its descriptors again, so a stream of
// blocks cannot keep ready sources waiting.
constexpr int kBlocksBetweenEventChecks = 8;

struct SerialState {
    SerialState(std::string label, std::unique_ptr<QueueEventSet> eventSet)
        : context(std::move(label)), events(std::move(eventSet)) {}

    QueueContext context;
    // The queue's own descriptors; its thread sleeps in their wait when no block is queued.
    const std::unique_ptr<QueueEventSet> events;
    Mutex mutex;
    // The thread waits here (not on its descriptors) while a sync caller runs a block inline.
    CondVar inlineDone;
    std::deque<Block> blocks QVD_GUARDED_BY(mutex);
    bool closing QVD_GUARDED_BY(mutex) = false;
    // A block of this queue is running, on the queue's thread or inline in a sync caller.
    bool running QVD_GUARDED_BY(mutex) = false;
    // The thread is in (or about to enter) the wait on its descriptors.
    bool sleeping QVD_GUARDED_BY(mutex) = false;
    bool wakeSent QVD_GUARDED_BY(mutex) = false;
    bool waitingForInline QVD_GUARDED_BY(mutex) = false;

    // Under the lock: the queue's thread is told that there is work. True when it sleeps
    // on its descriptors and must be woken there, by wakeThread() after the lock is let go
    // (woken under it, the thread would at once block on the lock).
    [[nodiscard]] bool wakeUnderLock() QVD_REQUIRES(mutex) {
        if (waitingForInline)
            inlineDone.notifyOne();
        if (sleeping && !wakeSent) {
            wakeSent = true;
            return true;
        }
        return false;
    }
    void wakeThread(bool needed) const {
        if (needed)
            events->wake();
    }

    // Under the lock: waits until no sync caller runs a block inline, then claims the queue.
    void claimUnderLock() QVD_REQUIRES(mutex) {
        while (running) {
            waitingForInline = true;
            inlineDone.wait(mutex);
            waitingForInline = false;
        }
        running = true;
    }
};

void serialWorker(std::shared_ptr<SerialState> state) {
    blockAsyncSignalsOnThisThread();
    CurrentQueueScope scope(&state->context);
    std::vector<std::shared_ptr<QueueEventSet::Client>> ready;
    int blocksSinceCheck = 0;
    for (;;) {
        Block block;
        int wait = 0;
        {
            MutexLock lock(state->mutex);
            state->claimUnderLock();
            if (!state->blocks.empty() && blocksSinceCheck < kBlocksBetweenEventChecks) {
                block = std::move(state->blocks.front());
                state->blocks.pop_front();
                ++blocksSinceCheck;
            } else if (state->blocks.empty() && state->closing) {
                state->running = false;
                return;  // closing and drained
            } else {
                // Nothing queued: sleep until a descriptor or a block comes. Blocks waiting:
                // only look.
                state->running = false;
                blocksSinceCheck = 0;
                wait = state->blocks.empty() ? -1 : 0;
                state->sleeping = wait != 0;
            }
        }
        if (block) {
            block();
            // Destroyed here, outside the lock: dropping what it captured may destroy the queue.
            block = nullptr;
            MutexLock lock(state->mutex);
            state->running = false;
            continue;
        }
        state->events->wait(wait, ready);
        {
            MutexLock lock(state->mutex);
            state->sleeping = false;
            state->wakeSent = false;
            if (ready.empty())
                continue;
            state->claimUnderLock();
        }
        // Each handler runs here, as a block of this queue.
        for (auto& client : ready)
            client->ready();
        ready.clear();
        MutexLock lock(state->mutex);
        state->running = false;
    }
}

std::shared_ptr<SerialState> makeSerialState(std::string label) {
    auto events = QueueEventSet::create();
    // Out of descriptors at creation: a queue cannot run without its thread's wait, and
    // the callers have no failure to report. The process is in no state to go on.
    QVD_CHECK(events.ok(), "a serial queue could not make its event descriptors");
    return std::make_shared<SerialState>(std::move(label), std::move(*events));
}

class SerialQueue final : public DispatchQueue {
  public:
    explicit SerialQueue(std::string label)
        : state_(makeSerialState(std::move(label))), thread_(serialWorker, state_) {}

    // Blocks already queued still run. Dropped from one of its own blocks (on its thread, or
    // inline in a sync caller while the thread waits for that block), the queue cannot join
    // its thread: the thread is left to finish the remaining blocks by itself.
    ~SerialQueue() override {
        bool wake;
        {
            MutexLock lock(state_->mutex);
            state_->closing = true;
            wake = state_->wakeUnderLock();
        }
        state_->wakeThread(wake);
        if (thread_.get_id() == std::this_thread::get_id() || isCurrent()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    const std::string& label() const override { return state_->context.label; }

    void async(Block work) override {
        bool wake;
        {
            MutexLock lock(state_->mutex);
            state_->blocks.push_back(std::move(work));
            wake = state_->wakeUnderLock();
        }
        state_->wakeThread(wake);
    }

    // From a block of this queue the work runs inline: waiting for itself would never end.
    // An idle queue runs the work on the caller's thread, as the platform's sync does: it
    // is still one block of this queue at a time, without two thread hand-overs.
    void sync(const Block& work) override {
        if (isCurrent()) {
            work();
            return;
        }
        if (!claimIfIdle()) {
            postAndWait([this](Block b) { async(std::move(b)); }, work);
            return;
        }
        // The work may drop the queue's last reference: from here on only the local state
        // is used, never a member.
        const std::shared_ptr<SerialState> state = state_;
        {
            CurrentQueueScope scope(&state->context);
            work();
        }
        bool wake = false;
        {
            MutexLock lock(state->mutex);
            state->running = false;
            // The queue's thread is woken only for what came meanwhile, not after every sync.
            if (state->waitingForInline || state->closing || !state->blocks.empty())
                wake = state->wakeUnderLock();
        }
        state->wakeThread(wake);
    }

    bool isCurrent() const override { return tCurrentQueue == &state_->context; }

    void setSpecific(const void* key, void* value) override {
        state_->context.setSpecific(key, value);
    }

    // The descriptors this queue's thread waits on itself.
    QueueEventSet& events() const { return *state_->events; }

  private:
    // Marks the queue as running a block when nothing runs or waits; true when it did.
    bool claimIfIdle() {
        MutexLock lock(state_->mutex);
        if (state_->running || !state_->blocks.empty()) {
            return false;
        }
        state_->running = true;
        return true;
    }

    std::shared_ptr<SerialState> state_;
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// The main queue

struct MainState {
    QueueContext context{"main"};
    Mutex mutex;
    CondVar wake;
    std::deque<Block> blocks QVD_GUARDED_BY(mutex);
    bool stopRequested QVD_GUARDED_BY(mutex) = false;
    // Held while a block runs, so two threads draining at once still run one block at a time.
    // Recursive: a main block may sync onto the main queue, which runs inline on this thread.
    std::recursive_mutex runner;
    std::atomic<std::thread::id> mainThread{};
};

// Never destroyed: threads of other queues may still post to it while the process exits.
MainState& mainState() {
    static MainState* state = new MainState;
    return *state;
}

void becomeMainThread() {
    mainState().mainThread.store(std::this_thread::get_id());
}

// Runs the oldest main-queue block, if any; true when one ran.
bool runOneMainBlock() {
    MainState& main = mainState();
    std::lock_guard runner(main.runner);
    Block block;
    {
        MutexLock lock(main.mutex);
        if (main.blocks.empty()) {
            return false;
        }
        block = std::move(main.blocks.front());
        main.blocks.pop_front();
    }
    CurrentQueueScope scope(&main.context);
    block();
    block = nullptr;
    return true;
}

// Runs blocks as they come until stopMainLoop() or `deadline`.
void runMainUntil(std::optional<Clock::time_point> deadline) {
    MainState& main = mainState();
    becomeMainThread();
    for (;;) {
        {
            MutexLock lock(main.mutex);
            while (!main.stopRequested && main.blocks.empty()) {
                if (!deadline) {
                    main.wake.wait(main.mutex);
                } else if (!main.wake.waitUntil(main.mutex, *deadline) &&
                           !main.stopRequested && main.blocks.empty()) {
                    return;
                }
            }
            if (main.stopRequested) {
                // A timed loop nested in the run loop leaves the stop to the loop it was
                // meant for, so the outer loop still ends.
                if (!deadline)
                    main.stopRequested = false;
                return;
            }
        }
        runOneMainBlock();
        if (deadline && Clock::now() >= *deadline) {
            return;
        }
    }
}

class MainQueue final : public DispatchQueue {
  public:
    const std::string& label() const override { return mainState().context.label; }

    void async(Block work) override {
        MainState& main = mainState();
        {
            MutexLock lock(main.mutex);
            main.blocks.push_back(std::move(work));
        }
        main.wake.notifyAll();
    }

    // On the main thread the work runs inline (nobody else would run it); elsewhere it waits
    // until the main loop gets to it.
    void sync(const Block& work) override {
        MainState& main = mainState();
        if (isCurrent()) {
            work();
            return;
        }
        if (isMainThread()) {
            std::lock_guard runner(main.runner);
            CurrentQueueScope scope(&main.context);
            work();
            return;
        }
        postAndWait([this](Block b) { async(std::move(b)); }, work);
    }

    bool isCurrent() const override { return tCurrentQueue == &mainState().context; }

    void setSpecific(const void* key, void* value) override {
        mainState().context.setSpecific(key, value);
    }
};

// ---------------------------------------------------------------------------------------
// Event sources

enum class SourceKind { read, processExit, timer, manual };

// The state of one source, shared by its handle, the epoll registration (weakly) and the
// blocks it posts. Handlers run only from blocks on `queue`. A source on a serial queue is
// watched by that queue's own thread, which runs its handler directly; others (the main
// queue's) are watched by the shared epoll thread, which posts their handlers.
class SourceCore : public std::enable_shared_from_this<SourceCore>, public EpollReactor::Client {
  public:
    // A read source gets a duplicate of the caller's descriptor.
    SourceCore(SourceKind kind, UniqueFd fd, std::shared_ptr<DispatchQueue> queue)
        : kind_(kind), queue_(std::move(queue)), fd_(std::move(fd)) {
        if (auto* serial = dynamic_cast<SerialQueue*>(queue_.get()))
            local_ = &serial->events();
    }

    ~SourceCore() override {
        // Normally taken off epoll by cancel(); this covers a core that never got there.
        MutexLock lock(mutex_);
        unregisterUnderLock();
    }

    // Registers the descriptor with epoll, disarmed until resume().
    [[nodiscard]] SysStatus registerWithReactor(double timerInterval) {
        MutexLock lock(mutex_);
        timerInterval_ = timerInterval;
        if (local_ != nullptr) {
            // Watched from resume() on; what epoll cannot watch is refused now.
            if (auto watchable = local_->checkWatchable(fd_.get()); !watchable)
                return watchable.error();
            registration_ = local_->add(weak_from_this());
            return {};
        }
        SysResult<std::uint64_t> id = EpollReactor::instance().add(fd_.get(), weak_from_this());
        if (!id) {
            return id.error();
        }
        registration_ = *id;
        return {};
    }

    // A handler set after cancel() is dropped. The replaced handler is released outside the
    // lock: what it captured may be this source's own handle.
    void setEventHandler(Block handler) { replaceHandler(Slot::event, std::move(handler)); }
    void setCancelHandler(Block handler) { replaceHandler(Slot::cancel, std::move(handler)); }

    void resume() {
        MutexLock lock(mutex_);
        if (resumed_ || cancelled_) {
            return;
        }
        resumed_ = true;
        if (kind_ == SourceKind::timer) {
            // The interval was checked when the source was made; a timerfd we own cannot
            // refuse a valid setting.
            QVD_CHECK(armTimer(fd_.get(), timerInterval_).ok(), "a timer source could not be armed");
        }
        armUnderLock();
    }

    void cancel() {
        MutexLock lock(mutex_);
        if (cancelled_) {
            return;
        }
        cancelled_ = true;
        // Off epoll now, before the cancel handler may close or reuse the descriptor.
        unregisterUnderLock();
        if (!handlerRunning_) {
            postFinishUnderLock();
        }
        // Otherwise the running event block finishes the source when its handler returns.
    }

    bool isCancelled() const {
        MutexLock lock(mutex_);
        return cancelled_;
    }

    void trigger() {
        MutexLock lock(mutex_);
        if (kind_ != SourceKind::manual || cancelled_ || !fd_.valid()) {
            return;
        }
        signalEventFd(fd_.get());
    }

    // The descriptor is ready. On the shared epoll thread it has been disarmed (one-shot):
    // only the first readiness after each arming counts, so a late report (say a hang-up
    // seen before resume) cannot post a second event for one arming. On the source's own
    // queue thread the handler runs right here.
    void ready() override {
        {
            MutexLock lock(mutex_);
            if (cancelled_ || !armed_) {
                return;
            }
            if (local_ == nullptr) {
                armed_ = false;
                queue_->async([self = shared_from_this()] { self->runEvent(); });
                return;
            }
        }
        runEvent();
    }

  private:
    // On the queue.
    void runEvent() {
        std::shared_ptr<Block> handler;
        {
            MutexLock lock(mutex_);
            if (cancelled_) {
                return;  // cancel() has posted the finish
            }
            bool fire = true;
            if (kind_ == SourceKind::timer || kind_ == SourceKind::manual) {
                // Takes every expiry or trigger so far: they coalesce into this one event.
                fire = drainCounter(fd_.get());
            }
            if (!fire) {
                armUnderLock();
                return;
            }
            handler = eventHandler_;
            handlerRunning_ = true;
        }
        if (handler && *handler) {
            (*handler)();
        }
        handler.reset();
        bool finishNow = false;
        {
            MutexLock lock(mutex_);
            handlerRunning_ = false;
            if (cancelled_) {
                finishNow = true;
            } else if (kind_ != SourceKind::processExit) {
                armUnderLock();
            } else {
                disarmUnderLock();  // a process exits once
            }
        }
        if (finishNow) {
            finish();
        }
    }

    enum class Slot { event, cancel };

    void replaceHandler(Slot slot, Block handler) {
        std::shared_ptr<Block> replaced =
            handler ? std::make_shared<Block>(std::move(handler)) : nullptr;
        {
            MutexLock lock(mutex_);
            if (!cancelled_) {
                std::swap(slot == Slot::event ? eventHandler_ : cancelHandler_, replaced);
            }
        }
    }

    void armUnderLock() QVD_REQUIRES(mutex_) {
        if (local_ != nullptr) {
            // Level-triggered: watched once, reporting for as long as it is ready.
            if (!armed_ && registration_ != 0)
                armed_ = local_->watch(registration_, fd_.get()).ok();
            return;
        }
        armed_ = true;
        // Fails only for a descriptor epoll no longer knows, which cancel() took off already.
        static_cast<void>(EpollReactor::instance().arm(registration_, fd_.get()));
    }

    void disarmUnderLock() QVD_REQUIRES(mutex_) {
        if (local_ != nullptr && armed_)
            local_->unwatch(fd_.get());
        armed_ = false;
    }

    void unregisterUnderLock() QVD_REQUIRES(mutex_) {
        if (registration_ == 0)
            return;
        if (local_ != nullptr) {
            local_->remove(registration_, fd_.get());
        } else {
            EpollReactor::instance().remove(registration_, fd_.get());
        }
        registration_ = 0;
        armed_ = false;
    }

    void postFinishUnderLock() QVD_REQUIRES(mutex_) {
        queue_->async([self = shared_from_this()] { self->finish(); });
    }

    // On the queue, once: the cancel handler, then the descriptor and the handlers go.
    void finish() {
        std::shared_ptr<Block> cancelHandler;
        {
            MutexLock lock(mutex_);
            cancelHandler = std::move(cancelHandler_);
        }
        if (cancelHandler && *cancelHandler) {
            (*cancelHandler)();
        }
        std::shared_ptr<Block> eventHandler;
        {
            MutexLock lock(mutex_);
            fd_.reset();
            eventHandler = std::move(eventHandler_);
        }
        // What the handlers captured is released here, on the queue, outside the lock.
        eventHandler.reset();
        cancelHandler.reset();
    }

    const SourceKind kind_;
    const std::shared_ptr<DispatchQueue> queue_;
    // The queue's own watch, for a source on a serial queue; it lives as long as `queue_`.
    QueueEventSet* local_ = nullptr;

    mutable Mutex mutex_;
    UniqueFd fd_ QVD_GUARDED_BY(mutex_);
    double timerInterval_ QVD_GUARDED_BY(mutex_) = 0.0;
    std::uint64_t registration_ QVD_GUARDED_BY(mutex_) = 0;
    bool resumed_ QVD_GUARDED_BY(mutex_) = false;
    bool armed_ QVD_GUARDED_BY(mutex_) = false;
    bool cancelled_ QVD_GUARDED_BY(mutex_) = false;
    bool handlerRunning_ QVD_GUARDED_BY(mutex_) = false;
    std::shared_ptr<Block> eventHandler_ QVD_GUARDED_BY(mutex_);
    std::shared_ptr<Block> cancelHandler_ QVD_GUARDED_BY(mutex_);
};

// The handle callers hold. Dropping the last one cancels the source.
class LinuxSource final : public DispatchSource {
  public:
    explicit LinuxSource(std::shared_ptr<SourceCore> core) : core_(std::move(core)) {}
    ~LinuxSource() override { core_->cancel(); }

    void setEventHandler(Block handler) override { core_->setEventHandler(std::move(handler)); }
    void setCancelHandler(Block handler) override { core_->setCancelHandler(std::move(handler)); }
    void resume() override { core_->resume(); }
    void cancel() override { core_->cancel(); }
    bool isCancelled() const override { return core_->isCancelled(); }
    void trigger() override { core_->trigger(); }

  private:
    std::shared_ptr<SourceCore> core_;
};

std::shared_ptr<DispatchSource> makeSource(SourceKind kind, SysResult<UniqueFd> fd,
                                           std::shared_ptr<DispatchQueue> queue,
                                           double timerInterval = 0.0) {
    if (!fd || !queue) {
        return nullptr;
    }
    auto core = std::make_shared<SourceCore>(kind, std::move(*fd), std::move(queue));
    if (!core->registerWithReactor(timerInterval)) {
        return nullptr;  // the core closes what it owns
    }
    return std::make_shared<LinuxSource>(std::move(core));
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::shared_ptr<DispatchQueue> DispatchQueue::createSerial(std::string label) {
    return std::make_shared<SerialQueue>(std::move(label));
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
    static const std::shared_ptr<DispatchQueue>* queue =
        new std::shared_ptr<DispatchQueue>(std::make_shared<MainQueue>());
    return *queue;
}

void* DispatchQueue::getSpecific(const void* key) {
    return tCurrentQueue == nullptr ? nullptr : tCurrentQueue->specific(key);
}

void runMainLoop() {
    runMainUntil(std::nullopt);
}

void stopMainLoop() {
    MainState& main = mainState();
    {
        MutexLock lock(main.mutex);
        main.stopRequested = true;
    }
    main.wake.notifyAll();
}

void runMainLoopFor(double seconds) {
    runMainUntil(deadlineAfter(seconds));
}

int drainMainQueue(double maxSeconds) {
    becomeMainThread();
    const auto deadline = deadlineAfter(maxSeconds);
    int ran = 0;
    do {
        if (!runOneMainBlock()) {
            break;
        }
        ++ran;
    } while (Clock::now() < deadline);
    return ran;
}

bool isMainThread() {
    const std::thread::id runner = mainState().mainThread.load();
    if (runner != std::thread::id{}) {
        return runner == std::this_thread::get_id();
    }
    // No main loop has run yet: the process's initial thread is the main thread. (Not the
    // first caller: a queue thread asking first must not be taken for the main thread.)
    return ::gettid() == ::getpid();
}

// ---------------------------------------------------------------------------------------

struct DispatchSemaphore::Impl {
    explicit Impl(long initial) : value(initial) {}

    Mutex mutex;
    CondVar signalled;
    long value QVD_GUARDED_BY(mutex);
};

DispatchSemaphore::DispatchSemaphore(long value) : impl_(std::make_unique<Impl>(value)) {}

DispatchSemaphore::~DispatchSemaphore() = default;

void DispatchSemaphore::signal() {
    // Notified under the lock: a woken waiter may destroy the semaphore as soon as it
    // returns, so nothing of it may be touched after the unlock.
    MutexLock lock(impl_->mutex);
    ++impl_->value;
    impl_->signalled.notifyOne();
}

bool DispatchSemaphore::wait(std::optional<double> timeoutSeconds) {
    Impl& impl = *impl_;
    MutexLock lock(impl.mutex);
    const auto deadline = timeoutSeconds ? std::optional(deadlineAfter(*timeoutSeconds))
                                         : std::nullopt;
    while (impl.value <= 0) {
        if (!deadline) {
            impl.signalled.wait(impl.mutex);
        } else if (!impl.signalled.waitUntil(impl.mutex, *deadline) && impl.value <= 0) {
            return false;
        }
    }
    --impl.value;
    return true;
}

// ---------------------------------------------------------------------------------------

std::shared_ptr<DispatchSource> DispatchSource::makeRead(int fd,
                                                         std::shared_ptr<DispatchQueue> queue) {
    return makeSource(SourceKind::read, duplicateFd(fd), std::move(queue));
}

std::shared_ptr<DispatchSource> DispatchSource::makeProcessExit(
    pid_t pid, std::shared_ptr<DispatchQueue> queue) {
    if (pid <= 0 || !queue) {
        return nullptr;
    }
    return makeSource(SourceKind::processExit, openPidFd(pid), std::move(queue));
}

std::shared_ptr<DispatchSource> DispatchSource::makeTimer(double intervalSeconds,
                                                          std::shared_ptr<DispatchQueue> queue) {
    if (!std::isfinite(intervalSeconds) || intervalSeconds <= 0.0 || !queue) {
        return nullptr;
    }
    return makeSource(SourceKind::timer, makeTimerFd(), std::move(queue), intervalSeconds);
}

std::shared_ptr<DispatchSource> DispatchSource::makeManual(std::shared_ptr<DispatchQueue> queue) {
    if (!queue) {
        return nullptr;
    }
    return makeSource(SourceKind::manual, makeEventFd(), std::move(queue));
}

}  // namespace platform
