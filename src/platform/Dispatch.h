#pragma once

// Serial queues, semaphores and event sources with the guarantees the engine, the port
// server and the client rely on. Each serial queue runs its blocks one at a time on a
// thread of its own, and that thread also watches the queue's event sources, running their
// handlers between blocks; the main queue's sources are watched by one shared thread that
// posts their handlers to the main queue. The main queue is drained by whoever runs the
// main loop (the application's run loop, or a test).

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class DispatchQueue {
  public:
    virtual ~DispatchQueue() = default;

    // A new serial queue. Blocks run in submission order, never two at once, on a thread
    // of the queue's own. Blocks still queued when the last reference goes still run.
    static std::shared_ptr<DispatchQueue> createSerial(std::string label);
    // The process's main queue; its blocks run only inside runMainLoop / drainMainQueue.
    static std::shared_ptr<DispatchQueue> main();

    virtual const std::string& label() const = 0;
    virtual void async(std::function<void()> work) = 0;
    // Runs `work` on the queue and waits for it. Called from a block of this queue, it runs
    // `work` inline instead of waiting for itself. On the main queue it also runs inline
    // when called on the main thread; from other threads it waits until the main loop runs it.
    virtual void sync(const std::function<void()>& work) = 0;
    // True on a thread that is running a block of this queue right now.
    virtual bool isCurrent() const = 0;

    // Queue-specific values: `getSpecific` answers the value that the queue whose block is
    // running on this thread holds for `key`, nullptr elsewhere.
    virtual void setSpecific(const void* key, void* value) = 0;
    static void* getSpecific(const void* key);
};

// Runs main-queue blocks on the calling thread until stopMainLoop() is called.
void runMainLoop();
// Ends the running runMainLoop / runMainLoopFor after its current block; safe from any
// thread. A stop requested while no loop runs is kept: the next loop returns at once.
void stopMainLoop();
// Runs main-queue blocks for `seconds` (the run loop's "run in default mode for a time"),
// or until stopMainLoop(); a stop ends it but stays pending for runMainLoop, so a timed
// loop nested in the run loop cannot swallow the stop meant for the outer one.
void runMainLoopFor(double seconds);
// Runs every main-queue block already queued, and those they queue, until none is left
// or `maxSeconds` have passed; returns how many blocks ran. For tests and the run loop.
int drainMainQueue(double maxSeconds = 1.0);
// True on the thread that runs (or last ran) the main loop; before any main loop ran, on
// the process's initial thread.
bool isMainThread();

class DispatchSemaphore {
  public:
    explicit DispatchSemaphore(long value = 0);
    ~DispatchSemaphore();
    void signal();
    // Waits until signalled (true) or until `timeoutSeconds` pass (false); nullopt waits forever.
    bool wait(std::optional<double> timeoutSeconds = std::nullopt);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// An event source. After cancel() the event handler is not started again; the cancel
// handler runs once, on the queue, after any running event handler has returned.
// Cancelling a source that was never resumed runs only its cancel handler. Dropping the
// last reference cancels the source (the cancel handler still runs). After the cancel
// handler, the source releases its handlers and closes the descriptors it opened.
// The source holds its queue until then. Creation answers nullptr on failure.
class DispatchSource {
  public:
    virtual ~DispatchSource() = default;

    // Fires while `fd` is readable (level-triggered: re-armed after each handler returns).
    // The source does not own the descriptor; it watches a duplicate, so the caller may
    // close `fd` in the cancel handler.
    static std::shared_ptr<DispatchSource> makeRead(int fd, std::shared_ptr<DispatchQueue> queue);
    // Fires once, when process `pid` has exited (pidfd). A pid that cannot be watched
    // yields nullptr.
    static std::shared_ptr<DispatchSource> makeProcessExit(pid_t pid,
                                                           std::shared_ptr<DispatchQueue> queue);
    // Fires every `intervalSeconds`, first after one interval; expiries during a slow
    // handler coalesce into one event. An interval that is not finite and positive: nullptr.
    static std::shared_ptr<DispatchSource> makeTimer(double intervalSeconds,
                                                     std::shared_ptr<DispatchQueue> queue);
    // Fires once per trigger() (coalescing triggers that arrive before the handler runs).
    // Tests use it to stand in for kernel events.
    static std::shared_ptr<DispatchSource> makeManual(std::shared_ptr<DispatchQueue> queue);

    virtual void setEventHandler(std::function<void()> handler) = 0;
    virtual void setCancelHandler(std::function<void()> handler) = 0;
    // Starts delivery; the handlers must be set before. A second resume does nothing.
    virtual void resume() = 0;
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
    // Only for sources made by makeManual.
    virtual void trigger() = 0;
};

}  // namespace platform
