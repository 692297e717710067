// The engine queue and the main queue: callbacks run on the main queue after the engine task,
// and requests from several threads are served one at a time. Meant for ThreadSanitizer too.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/EngineTestHarness.h"

namespace {

using testsupport::EngineTestHarness;
using testsupport::FakeProcessMonitor;
using Action = DisplayHelperIPC::Action;

// Passes through to the fake table and notes how many engine calls are inside it at once and
// whether each came from the engine queue.
class ObservingProcessMonitor : public platform::ProcessMonitor {
  public:
    // The table stays shared with the harness, so a test can go on changing process states there
    // while the engine sees them through this wrapper.
    explicit ObservingProcessMonitor(std::shared_ptr<FakeProcessMonitor> table)
        : table_(std::move(table)) {}

    // The queue comes in after construction because the engine that owns it is created with this
    // monitor already in its environment.
    void setEngineQueue(std::shared_ptr<platform::DispatchQueue> queue) {
        std::lock_guard lock(mutex_);
        queue_ = std::move(queue);
    }

    int existenceTest(pid_t pid) override {
        Enter enter(*this);
        return table_->existenceTest(pid);
    }
    std::shared_ptr<platform::DispatchSource> makeExitSource(
        pid_t pid, std::shared_ptr<platform::DispatchQueue> queue) override {
        Enter enter(*this);
        return table_->makeExitSource(pid, std::move(queue));
    }

    int maxInside() const { return maxInside_; }
    int callsOffQueue() const { return offQueue_; }
    int calls() const { return calls_; }

  private:
    // Lives for the length of one monitor call. The constructor counts the call in and the
    // destructor counts it out, after the fake table has answered.
    struct Enter {
        explicit Enter(ObservingProcessMonitor& monitor) : m(monitor) {
            // Count in first, then compare. If two calls overlap, whichever increments second gets
            // 2 and records it.
            int now = ++m.inside_;
            int seen = m.maxInside_.load();
            // Raises the maximum without losing a higher value from another thread. A failed
            // exchange reloads seen, so the loop ends once this value is stored or a value at
            // least as high is already there.
            while (now > seen && !m.maxInside_.compare_exchange_weak(seen, now)) {
            }
            ++m.calls_;
            std::shared_ptr<platform::DispatchQueue> queue;
            {
                // Copy the pointer under the lock and query it outside, so the mutex is never held
                // during a call into the queue.
                std::lock_guard lock(m.mutex_);
                queue = m.queue_;
            }
            // A call made before the queue is known also counts as off the queue.
            if (!queue || !queue->isCurrent())
                ++m.offQueue_;
            // Give another request the chance to come in if the queue would let it.
            std::this_thread::yield();
        }
        ~Enter() { --m.inside_; }
        ObservingProcessMonitor& m;
    };

    std::shared_ptr<FakeProcessMonitor> table_;
    std::mutex mutex_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    // Atomic because calls would overlap here if the engine failed to serialize them. The test
    // should then report a wrong count and not a data race of its own.
    std::atomic<int> inside_{0};
    std::atomic<int> maxInside_{0};
    std::atomic<int> offQueue_{0};
    std::atomic<int> calls_{0};
};

TEST(EngineConcurrencyTest, CallbacksRunOnTheMainQueueAfterTheEngineTask) {
    EngineTestHarness h;
    h.start();
    ASSERT_TRUE(platform::isMainThread());

    // Plain fields are enough as long as the callback runs on the main thread, which also reads
    // them. A callback on another thread would show up as a race under ThreadSanitizer.
    struct Seen {
        int calls = 0;
        bool onMainThread = true;
        bool onEngineQueue = false;
        bool sawDisplay = true;
    };
    auto seen = std::make_shared<Seen>();
    // The engine stores the callback, so a strong pointer captured in it would keep the engine
    // alive through itself.
    std::weak_ptr<VirtualDisplayEngine> weak = h.engine;
    h.engine->setOnStateChanged([seen, weak] {
        ++seen->calls;
        // The flags accumulate, so one call in the wrong place is not hidden by a later correct
        // one.
        seen->onMainThread = seen->onMainThread && platform::isMainThread();
        auto engine = weak.lock();
        seen->onEngineQueue = seen->onEngineQueue || engine->queue()->isCurrent();
        // The engine's task is over: its synchronous operations can be called from here.
        seen->sawDisplay = seen->sawDisplay && engine->snapshotForMenu().hasDisplay;
    });

    h.processes->setAlive(4242);
    auto response =
        h.engine->handleIPC(EngineTestHarness::request(Action::ensureDisplay, 4242, "L"));
    ASSERT_TRUE(response.ok);
    // This thread is the main thread and has not drained its queue yet, so a count above zero
    // would mean the callback ran inside handleIPC.
    EXPECT_EQ(seen->calls, 0) << "not invoked inside the request";
    platform::drainMainQueue();
    // Exactly one call also gives the flags below their meaning, since two of them start at the
    // passing value.
    EXPECT_EQ(seen->calls, 1);
    EXPECT_TRUE(seen->onMainThread);
    EXPECT_FALSE(seen->onEngineQueue);
    EXPECT_TRUE(seen->sawDisplay);
}

TEST(EngineConcurrencyTest, CallbacksMayCallBackIntoTheEngineFromTheirQueue) {
    EngineTestHarness h;
    // Replaces the real main queue before start, so callbacks run on a separate serial queue while
    // the test thread blocks on the semaphore.
    h.mainQueue = platform::DispatchQueue::createSerial("test.main");
    h.start();
    auto mainQueue = h.mainQueue;
    auto engineQueue = h.engine->queue();
    std::weak_ptr<VirtualDisplayEngine> weak = h.engine;

    platform::DispatchSemaphore exited;
    // Both flags start at the failing value, so a callback that never ran could not pass.
    std::atomic<bool> onGivenQueue{false};
    std::atomic<bool> onEngineQueue{true};
    std::atomic<int> stateChanges{0};
    h.engine->setOnStateChanged([&] { ++stateChanges; });
    h.engine->setOnHostProcessExited([&](int32_t, bool shouldTerminate) {
        onGivenQueue = mainQueue->isCurrent();
        onEngineQueue = engineQueue->isCurrent();
        // A shutdown from inside the callback, as the application does.
        if (shouldTerminate) {
            // destroySync waits for the engine queue. It can return here only because the callback
            // runs outside that queue, after the exit has been handled.
            if (auto engine = weak.lock())
                engine->destroySync();
        }
        exited.signal();
    });

    h.processes->setAlive(4242);
    ASSERT_TRUE(
        h.engine->handleIPC(EngineTestHarness::request(Action::ensureDisplay, 4242, "L")).ok);
    h.processes->exit(4242);
    // The limit turns a deadlock in the callback into a failed assertion.
    ASSERT_TRUE(exited.wait(10.0));
    EXPECT_TRUE(onGivenQueue);
    EXPECT_FALSE(onEngineQueue);
    // The queue is serial, so this empty block runs after the exit callback and after state
    // changes posted before it, including those from destroySync.
    mainQueue->sync([] {});
    EXPECT_FALSE(h.engine->snapshotForMenu().hasDisplay);
    EXPECT_EQ(h.processes->liveSourceCount(), 0);
    // One change for the new display and at least one for its removal. The shutdown inside the
    // callback may add another.
    EXPECT_GE(stateChanges.load(), 2);
}

TEST(EngineConcurrencyTest, RequestsFromSeveralThreadsAreServedOneAtATime) {
    EngineTestHarness h;
    auto observer = std::make_shared<ObservingProcessMonitor>(h.processes);
    auto env = h.environment();
    // The engine is created directly and not through start, so that this monitor takes the place
    // of the harness's own.
    env.processMonitor = observer;
    h.engine = VirtualDisplayEngine::create(env);
    // Must come before the first request, or its monitor calls would count as off the queue.
    observer->setEngineQueue(h.engine->queue());
    // The process numbers 7000 to 7005 are invented, so they have to count as alive by default or
    // their displays would be removed as orphaned.
    h.processes->setDefault(FakeProcessMonitor::State::alive);

    constexpr int kThreads = 6;
    constexpr int kRounds = 25;
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const int32_t pid = 7000 + t;
            const std::string lease = "lease-" + std::to_string(t);
            for (int round = 0; round < kRounds; ++round) {
                auto ensure = EngineTestHarness::request(Action::ensureDisplay, pid, lease);
                // Widths run from 1280 to 1290, one per thread, so requests compete with different
                // sizes and the snapshot check below has a known lower bound.
                ensure.logicalWidth = 1280 + 2 * t;
                auto r = h.engine->handleIPC(ensure);
                if (!r.ok)
                    ++unexpected;
                // Another thread may have taken the display over in between.
                auto renewed =
                    h.engine->handleIPC(EngineTestHarness::request(Action::renewLease, pid, lease));
                // Losing the lease to another thread is a normal outcome here. Any other error is
                // not.
                if (!renewed.ok && renewed.error != "lease_not_found")
                    ++unexpected;
                h.engine->handleIPC(EngineTestHarness::request(Action::attachHost, pid));
                h.engine->handleIPC(EngineTestHarness::request(Action::status, pid));
                // Results of these three are ignored because they depend on which thread holds the
                // display at that moment.
                h.engine->handleIPC(EngineTestHarness::request(Action::releaseDisplay, pid, lease));
            }
        });
    }
    // Meanwhile the main thread reads snapshots and runs the watchdog.
    for (int i = 0; i < 200; ++i) {
        // A display narrower than 1280 was never requested, so seeing one would mean the snapshot
        // was read halfway through a change.
        auto snapshot = h.engine->snapshotForMenu();
        if (snapshot.hasDisplay && snapshot.logicalWidth < 1280)
            ++unexpected;
        h.engine->checkLeaseLivenessAsync();
        platform::drainMainQueue(0.001);
    }
    for (auto& thread : threads)
        thread.join();
    // Joining covers the synchronous requests only. Lease checks posted by the loop may still be
    // waiting.
    h.settle();

    EXPECT_EQ(unexpected.load(), 0);
    // More than 150 calls, that is, more than one for each round. Without this the two checks
    // below could pass on an observer that was hardly used.
    EXPECT_GT(observer->calls(), kThreads * kRounds);
    EXPECT_EQ(observer->maxInside(), 1);
    EXPECT_EQ(observer->callsOffQueue(), 0);
    EXPECT_LE(h.sim->virtualDisplayCount(), 1u);
    // Each attachment replaces the previous watch, and releasing the display does not end it, so
    // the last one remains.
    EXPECT_EQ(h.processes->liveSourceCount(), 1) << "one watch at a time";
}

}  // namespace

namespace {

// A synchronous call made on the serial engine queue would wait for the very task it is running
// in.
TEST(EngineQueueDeathTest, ASynchronousCallFromTheEngineQueueAbortsInsteadOfHanging) {
    // This style runs the test binary again for the child process, which is needed because engine
    // threads do not survive a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            EngineTestHarness h;
            h.start();
            auto engine = h.engine;
            engine->queue()->sync(
                [engine] { engine->handleIPC(EngineTestHarness::request(Action::status, 1)); });
        },
        "");
}

}  // namespace
