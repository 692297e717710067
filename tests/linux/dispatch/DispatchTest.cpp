/*
 * Tests serial queues, the main loop, semaphores and event sources by posting blocks and checking
 * where, in what order and how often they run. Threads meet at semaphores whose long timeouts turn
 * a lost wake-up into a failure. Blocks and handlers capture test locals by reference, so a test
 * waits for them or flushes the queue before it reads or drops that data. The main queue is shared
 * by the whole process, so its fixture drains it before and after each test. Checks that could
 * deadlock, or need a process where no loop has run, use a child process.
 */
#include "platform/Dispatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::DispatchQueue;
using platform::DispatchSemaphore;
using platform::DispatchSource;

// Generous: only a hang reaches it.
constexpr double kTimeout = 10.0;

// Waits until every block queued on `queue` so far has run.
void flush(const std::shared_ptr<DispatchQueue>& queue) {
    // The empty block takes its turn behind those already queued and sync returns after it ran, so
    // the caller may then read what the earlier blocks wrote without a lock.
    queue->sync([] {});
}

// Runs `work` on the queue's own thread (an idle queue's sync runs on the caller's).
void runOnQueueThread(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> work) {
    DispatchSemaphore done;
    queue->async([&] {
        work();
        done.signal();
    });
    // A failed ASSERT leaves only this helper. The test that called it carries on.
    ASSERT_TRUE(done.wait(kTimeout));
}

// Owns both ends of a pipe. Neither end blocks, so a read from the empty pipe returns at once.
class Pipe {
  public:
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        read_ = fds[0];
        write_ = fds[1];
    }
    ~Pipe() {
        ::close(read_);
        ::close(write_);
    }
    int readEnd() const { return read_; }
    void put(char c = 'x') const { ASSERT_EQ(::write(write_, &c, 1), 1); }
    bool take() const {
        char c;
        // Yields false when the pipe is empty, as the read then fails with EAGAIN instead of
        // waiting.
        return ::read(read_, &c, 1) == 1;
    }

  private:
    int read_ = -1;
    int write_ = -1;
};

// Other tests' sources may still be closing their descriptors on their own queues, so a
// test compares sets of descriptor numbers, not counts.
std::set<int> openDescriptors() {
    std::set<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        // Listing the folder itself opens a descriptor, which shows up in the list but is closed
        // again before the function returns.
        const int own = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            // Skips the "." and ".." entries, which atoi would turn into descriptor 0.
            if (entry->d_name[0] != '.') {
                const int fd = std::atoi(entry->d_name);
                if (fd != own) {
                    fds.insert(fd);
                }
            }
        }
        ::closedir(dir);
    }
    return fds;
}

// ---------------------------------------------------------------------------------------

TEST(SerialQueueTest, RunsBlocksInSubmissionOrderOneAtATime) {
    auto queue = DispatchQueue::createSerial("order");
    EXPECT_EQ(queue->label(), "order");
    std::vector<int> seen;
    // Counts the blocks now running. fetch_add returns the count before the addition, so anything
    // but 0 means that two blocks overlap.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    for (int i = 0; i < 500; ++i) {
        // The index is captured by value, because the loop has moved on by the time the block
        // runs.
        queue->async([&, i] {
            if (inside.fetch_add(1) != 0) {
                ++overlaps;
            }
            seen.push_back(i);
            inside.fetch_sub(1);
        });
    }
    flush(queue);
    ASSERT_EQ(seen.size(), 500u);
    for (std::size_t i = 0; i < 500; ++i) {
        EXPECT_EQ(seen[i], static_cast<int>(i));
    }
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(SerialQueueTest, SyncFromSeveralThreadsIsServedOneAtATime) {
    auto queue = DispatchQueue::createSerial("sync");
    long counter = 0;  // unguarded on purpose: only the queue touches it
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // The block sets this to a positive number, so finding -1 afterwards would mean
                // that sync returned too early.
                long seen = -1;
                queue->sync([&] {
                    if (inside.fetch_add(1) != 0) {
                        ++overlaps;
                    }
                    seen = ++counter;
                    inside.fetch_sub(1);
                });
                // sync returned only after the work ran
                EXPECT_GT(seen, 0);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    long total = 0;
    // Reading through the queue orders this after the threads' blocks. The expected total is 8
    // threads times 200 rounds, 1600.
    queue->sync([&] { total = counter; });
    EXPECT_EQ(total, 8 * 200);
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(SerialQueueTest, IsCurrentAndSpecificOnlyOnTheQueue) {
    // Only the address of a key matters: otherKey below holds the same 0 and still finds nothing.
    static const int key = 0;
    static int valueA = 1;
    static int valueB = 2;
    auto a = DispatchQueue::createSerial("a");
    auto b = DispatchQueue::createSerial("b");
    a->setSpecific(&key, &valueA);
    b->setSpecific(&key, &valueB);

    EXPECT_FALSE(a->isCurrent());
    // Outside a block of a queue there is no current queue to take a value from.
    EXPECT_EQ(DispatchQueue::getSpecific(&key), nullptr);

    // The flags and pointers start out opposite to what is expected where that is possible, so a
    // block that never ran cannot pass the checks.
    bool aCurrent = false, bCurrentOnA = true;
    void* onA = nullptr;
    void* onBFromA = nullptr;
    a->sync([&] {
        aCurrent = a->isCurrent();
        bCurrentOnA = b->isCurrent();
        onA = DispatchQueue::getSpecific(&key);
        // A nested sync runs on b's thread and sees b's value.
        b->sync([&] { onBFromA = DispatchQueue::getSpecific(&key); });
    });
    EXPECT_TRUE(aCurrent);
    EXPECT_FALSE(bCurrentOnA);
    EXPECT_EQ(onA, &valueA);
    EXPECT_EQ(onBFromA, &valueB);

    static const int otherKey = 0;
    void* missing = &valueA;
    a->sync([&] { missing = DispatchQueue::getSpecific(&otherKey); });
    EXPECT_EQ(missing, nullptr);

    // Setting a null value removes the entry for the key.
    a->setSpecific(&key, nullptr);
    void* cleared = &valueA;
    a->sync([&] { cleared = DispatchQueue::getSpecific(&key); });
    EXPECT_EQ(cleared, nullptr);
}

TEST(SerialQueueTest, QueueThreadsDoNotTakeProcessSignals) {
    auto queue = DispatchQueue::createSerial("signals");
    sigset_t mask;
    sigemptyset(&mask);
    // With a null set the call changes nothing and only reports the thread's mask. It has to run
    // on the queue's thread, as an idle queue's sync would report the mask of the test thread.
    runOnQueueThread(queue, [&] { ::pthread_sigmask(SIG_BLOCK, nullptr, &mask); });
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) {
        EXPECT_TRUE(sigismember(&mask, sig)) << sig;
    }
    // SIGSEGV stays unblocked, so a fault on a queue thread can still reach a handler.
    EXPECT_FALSE(sigismember(&mask, SIGSEGV));
}

TEST(SerialQueueTest, SyncOnAnIdleQueueRunsOnTheCallersThreadAsABlockOfTheQueue) {
    auto queue = DispatchQueue::createSerial("idle");
    const auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    bool current = false;
    queue->sync([&] {
        ranOn = std::this_thread::get_id();
        current = queue->isCurrent();
    });
    EXPECT_EQ(ranOn, caller);
    EXPECT_TRUE(current);
    // It is the running block that makes a queue current, not the thread: the same thread asks
    // here and gets no.
    EXPECT_FALSE(queue->isCurrent());
}

TEST(SerialQueueTest, SyncOnABusyQueueWaitsItsTurnAndBlocksWaitForAnInlineSync) {
    auto queue = DispatchQueue::createSerial("busy");
    DispatchSemaphore entered;
    DispatchSemaphore release;
    std::vector<int> order;  // touched only by blocks of the queue
    // Keeps the queue busy until release is signalled, so that the sync and the async below both
    // find it occupied.
    queue->async([&] {
        entered.signal();
        release.wait(kTimeout);
        order.push_back(1);
    });
    // Without this wait the syncer might find the queue idle and run ahead of the first block.
    ASSERT_TRUE(entered.wait(kTimeout));
    std::thread syncer([&] { queue->sync([&] { order.push_back(2); }); });
    // The syncer thread and this one race, so 2 and 3 may arrive in either order. Only the first
    // element is checked for that reason.
    queue->async([&] { order.push_back(3); });
    release.signal();
    syncer.join();
    flush(queue);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], 1);

    // While a sync runs inline, a posted block waits for it.
    DispatchSemaphore inlineEntered;
    DispatchSemaphore inlineRelease;
    std::vector<int> second;
    // The flush left the queue idle, so this sync runs on the inliner thread while the queue's own
    // thread has nothing to do.
    std::thread inliner([&] {
        queue->sync([&] {
            inlineEntered.signal();
            inlineRelease.wait(kTimeout);
            second.push_back(1);
        });
    });
    ASSERT_TRUE(inlineEntered.wait(kTimeout));
    // The queue's thread is free but must not start the block: serial order also holds against
    // work that runs on a caller's thread.
    queue->async([&] { second.push_back(2); });
    inlineRelease.signal();
    inliner.join();
    flush(queue);
    EXPECT_EQ(second, (std::vector<int>{1, 2}));
}

TEST(SerialQueueTest, SyncFromItsOwnBlockRunsInline) {
    auto queue = DispatchQueue::createSerial("reentrant");
    bool inner = false;
    // If the inner sync queued its block and waited, it would wait for the outer block, which
    // cannot end before it.
    queue->sync([&] { queue->sync([&] { inner = queue->isCurrent(); }); });
    EXPECT_TRUE(inner);
}

TEST(SerialQueueTest, DestroyedFromAnotherThreadRunsPendingBlocksFirst) {
    std::atomic<int> ran{0};
    DispatchSemaphore gate;
    {
        auto queue = DispatchQueue::createSerial("pending");
        // Holds the queue, so the ten blocks are still waiting until just before the scope ends.
        queue->async([&] { gate.wait(kTimeout); });
        for (int i = 0; i < 10; ++i) {
            queue->async([&] { ++ran; });
        }
        gate.signal();
    }
    // The count is read right after the scope, so destroying the queue must itself wait for the
    // pending blocks.
    EXPECT_EQ(ran.load(), 10);
}

TEST(SerialQueueTest, LastReferenceDroppedInsideItsOwnBlock) {
    DispatchSemaphore done;
    std::atomic<int> ran{0};
    DispatchSemaphore gate;
    {
        auto queue = DispatchQueue::createSerial("self-drop");
        // A plain pointer is needed because the shared one is moved into the block, and a copy
        // would keep the queue alive.
        auto* raw = queue.get();
        raw->async([&, held = std::move(queue)]() mutable {
            // The gate stays shut until the second block is queued. Otherwise the queue could be
            // gone before raw is used again.
            gate.wait(kTimeout);
            held.reset();  // the last reference: the queue is destroyed on its own thread
        });
        // Queued behind it, this block must still run; the token's release tells us it has.
        struct SignalOnDestroy {
            explicit SignalOnDestroy(DispatchSemaphore* s) : sem(s) {}
            ~SignalOnDestroy() { sem->signal(); }
            DispatchSemaphore* sem;
        };
        auto token = std::make_shared<SignalOnDestroy>(&done);
        raw->async([&ran, token] { ++ran; });
        // The block now holds the only token, so done is signalled when the block is destroyed
        // after running.
        token.reset();
        gate.signal();
    }
    ASSERT_TRUE(done.wait(kTimeout));
    EXPECT_EQ(ran.load(), 1);
}

// The block of an inline sync drops the queue's last reference: the queue must not join the
// thread that waits for that very block, nor touch itself once the block has returned, and a
// block queued meanwhile still runs. A deadlock cannot be undone, so this runs in a fresh
// process that reports which step failed.
TEST(SerialQueueTest, LastReferenceDroppedInsideAnInlineSync) {
    // This style starts the test program anew for the child and does not merely fork it, so no
    // threads or held locks of this process are carried over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto queue = DispatchQueue::createSerial("sync-drop");
            DispatchQueue* raw = queue.get();
            DispatchSemaphore syncReturned;
            DispatchSemaphore queuedRan;
            std::atomic<bool> ranInline{false};
            std::thread caller([&] {
                const auto callerId = std::this_thread::get_id();
                raw->sync([&] {
                    // Without this check, a sync that moved to the queue's thread would pass and
                    // the inline case would go untested.
                    ranInline = std::this_thread::get_id() == callerId;
                    // Queued while the inline block is still running, so it can only run after the
                    // queue's last reference has gone.
                    raw->async([&] { queuedRan.signal(); });
                    queue.reset();  // the last reference goes inside the inline block
                });
                syncReturned.signal();
            });
            if (!syncReturned.wait(kTimeout)) {
                std::fputs("sync never returned: the queue joined its own waiting thread\n",
                           stderr);
                // Each failed step has its own exit code. _Exit skips destructors, which could
                // hang on the very thread that is stuck.
                std::_Exit(2);
            }
            caller.join();
            if (!ranInline.load()) {
                std::fputs("the sync on an idle queue did not run inline\n", stderr);
                std::_Exit(3);
            }
            if (!queuedRan.wait(kTimeout)) {
                std::fputs("the block queued inside the sync never ran\n", stderr);
                std::_Exit(4);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------

class MainQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Leftovers of another test must not leak into this one.
        platform::drainMainQueue();
        // The loop needs a stop in order to return at once. Whether one was already pending or
        // not, none is left after the run.
        platform::stopMainLoop();
        platform::runMainLoop();  // uses up any stop left pending
    }
    void TearDown() override { platform::drainMainQueue(); }
};

// Before any main loop ran, asking from a queue thread first must not make it the main
// thread. Runs in a fresh process, where no loop has run yet.
TEST(MainThreadTest, InitialThreadIsMainUntilALoopRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 0 needs three right answers: the queue thread is not main, the initial thread is,
    // and a sync on the main queue runs inline there.
    EXPECT_EXIT(
        {
            auto queue = DispatchQueue::createSerial("asks-first");
            bool onQueue = true;
            runOnQueueThread(queue, [&] { onQueue = platform::isMainThread(); });
            const bool onInitial = platform::isMainThread();
            bool inline_ = false;
            DispatchQueue::main()->sync([&] { inline_ = DispatchQueue::main()->isCurrent(); });
            std::_Exit(!onQueue && onInitial && inline_ ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MainThreadTest, TheThreadThatRunsTheLoopIsMain) {
    bool onRunner = false;
    bool onTestThread = true;
    std::thread runner([&] {
        // Draining counts as running the loop, so it makes the runner the main thread even if
        // nothing is queued.
        platform::drainMainQueue();
        onRunner = platform::isMainThread();
    });
    runner.join();
    onTestThread = platform::isMainThread();
    // Taking the role back matters for later tests too, as it is shared by the whole process.
    platform::drainMainQueue();  // and back to this thread
    EXPECT_TRUE(onRunner);
    EXPECT_FALSE(onTestThread);
    EXPECT_TRUE(platform::isMainThread());
}

TEST_F(MainQueueTest, BlocksRunOnlyInsideDrain) {
    auto main = DispatchQueue::main();
    auto other = DispatchQueue::createSerial("poster");
    std::atomic<bool> ran{false};
    std::atomic<bool> wasCurrent{false};
    std::thread::id ranOn;
    other->sync([&] {
        main->async([&] {
            ran = true;
            wasCurrent = main->isCurrent();
            ranOn = std::this_thread::get_id();
        });
    });
    flush(other);
    // The block is certainly queued by now, so a false here means that it waits for a drain and
    // not that it has yet to arrive.
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(main->isCurrent());

    // The result is the number of blocks that ran.
    EXPECT_EQ(platform::drainMainQueue(), 1);
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(wasCurrent.load());
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(platform::isMainThread());
    EXPECT_EQ(platform::drainMainQueue(), 0);
}

TEST_F(MainQueueTest, DrainRunsBlocksQueuedByBlocks) {
    auto main = DispatchQueue::main();
    std::vector<int> order;
    // Block 3 is queued while the drain is under way and lands behind block 2, which was already
    // waiting. The drain carries on until the queue is empty and counts all three.
    main->async([&] {
        order.push_back(1);
        main->async([&] { order.push_back(3); });
    });
    main->async([&] { order.push_back(2); });
    EXPECT_EQ(platform::drainMainQueue(), 3);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(MainQueueTest, SyncFromAnotherThreadWaitsForTheLoop) {
    auto main = DispatchQueue::main();
    std::thread::id ranOn;
    // The sync cannot finish until this thread enters the loop. The stop is posted behind it as a
    // block, so it cannot end the loop before the sync is served.
    std::thread poster([&] {
        main->sync([&] { ranOn = std::this_thread::get_id(); });
        main->async([] { platform::stopMainLoop(); });
    });
    platform::runMainLoop();
    poster.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(MainQueueTest, SyncOnTheMainThreadRunsInline) {
    platform::drainMainQueue();  // makes this thread the main thread
    auto main = DispatchQueue::main();
    bool current = false;
    main->sync([&] { current = main->isCurrent(); });
    EXPECT_TRUE(current);
    // And from inside a main block.
    bool nested = false;
    // Here the calling thread is busy with a block of the main queue, so a sync that waited for
    // its turn would never return.
    main->async([&] { main->sync([&] { nested = true; }); });
    platform::drainMainQueue();
    EXPECT_TRUE(nested);
}

// Each loop here is ended by a block that records it ran, so a broken stop shows as a block
// run (or not run) where it should not be, never as a hang.
TEST_F(MainQueueTest, StopBeforeRunReturnsAtOnce) {
    auto main = DispatchQueue::main();
    std::vector<int> ran;
    platform::stopMainLoop();
    // The second loop below needs this block to end it. In the first loop an ignored stop would
    // show up as a recorded 1.
    main->async([&] {
        ran.push_back(1);
        platform::stopMainLoop();
    });
    platform::runMainLoop();
    // The pending stop ended the loop before it ran anything.
    EXPECT_TRUE(ran.empty());

    // The stop was used up: the next loop runs until the block stops it.
    platform::runMainLoop();
    EXPECT_EQ(ran, (std::vector<int>{1}));
}

TEST_F(MainQueueTest, StopInsideANestedTimedLoopStillEndsTheOuterLoop) {
    auto main = DispatchQueue::main();
    std::vector<int> ran;
    main->async([&] {
        ran.push_back(1);
        platform::stopMainLoop();
        platform::runMainLoopFor(kTimeout);  // sees the stop: returns without running block 2
        // Marks the return of the nested loop. Had that loop missed the stop, the list would be 1,
        // 2, -1. Had it used the stop up, the outer loop would have gone on to block 2, giving 1,
        // -1, 2 at the first check.
        ran.push_back(-1);
    });
    main->async([&] {
        ran.push_back(2);
        platform::stopMainLoop();
    });
    platform::runMainLoop();
    // The stop outlived the nested loop and ended the outer one after the first block.
    EXPECT_EQ(ran, (std::vector<int>{1, -1}));
    // Block 2 is still queued: the next loop runs it.
    platform::runMainLoop();
    EXPECT_EQ(ran, (std::vector<int>{1, -1, 2}));
}

TEST_F(MainQueueTest, StopFromAnotherThreadEndsTheLoop) {
    DispatchSemaphore running;
    // The signal comes from inside the loop, so the other thread stops a loop that is really
    // running and does not leave a stop for a later one.
    DispatchQueue::main()->async([&] { running.signal(); });
    std::thread stopper([&] {
        ASSERT_TRUE(running.wait(kTimeout));
        platform::stopMainLoop();
    });
    platform::runMainLoop();
    stopper.join();
}

TEST_F(MainQueueTest, RunForRunsBlocksAndReturns) {
    std::atomic<int> ran{0};
    auto poster = DispatchQueue::createSerial("poster");
    poster->async([&] { DispatchQueue::main()->async([&] { ++ran; }); });
    // After this the main block is already queued, so the short run does not depend on how soon
    // the poster gets going.
    flush(poster);
    platform::runMainLoopFor(0.05);
    EXPECT_EQ(ran.load(), 1);
}

// ---------------------------------------------------------------------------------------

TEST(DispatchSemaphoreTest, TimesOutWithoutSignal) {
    DispatchSemaphore sem;
    EXPECT_FALSE(sem.wait(0.02));
    // Zero and negative timeouts only test the count, and report that no signal was there.
    EXPECT_FALSE(sem.wait(0.0));
    EXPECT_FALSE(sem.wait(-1.0));
}

TEST(DispatchSemaphoreTest, CountsSignals) {
    // Starting at 2, the first two waits succeed and the third finds nothing. The signal then
    // allows exactly one more.
    DispatchSemaphore sem(2);
    EXPECT_TRUE(sem.wait(0.0));
    EXPECT_TRUE(sem.wait(0.0));
    EXPECT_FALSE(sem.wait(0.0));
    sem.signal();
    EXPECT_TRUE(sem.wait());
}

TEST(DispatchSemaphoreTest, SignalFromAnotherThreadWakesTheWaiter) {
    DispatchSemaphore sem;
    std::thread signaller([&] { sem.signal(); });
    EXPECT_TRUE(sem.wait(kTimeout));
    signaller.join();
}

// A woken waiter may free the semaphore at once, while the signaller is still returning.
TEST(DispatchSemaphoreTest, WaiterMayDestroyItRightAfterWaking) {
    // The race between waking and returning is narrow, so it is tried many times.
    for (int i = 0; i < 200; ++i) {
        auto sem = std::make_unique<DispatchSemaphore>();
        std::thread signaller([raw = sem.get()] { raw->signal(); });
        ASSERT_TRUE(sem->wait(kTimeout));
        // The semaphore is freed before the join on purpose, while the other thread may still be
        // inside signal().
        sem.reset();
        signaller.join();
    }
}

TEST(DispatchSemaphoreTest, HugeTimeoutStillWakesOnSignal) {
    DispatchSemaphore sem;
    std::thread signaller([&] { sem.signal(); });
    // So many seconds fit no 64-bit count of nanoseconds, which ends near 292 years, so a plain
    // conversion to a deadline would overflow.
    EXPECT_TRUE(sem.wait(1.0e300));
    signaller.join();
}

// ---------------------------------------------------------------------------------------

class SourceTest : public ::testing::Test {
  protected:
    // The queue belongs to the fixture and outlives the locals of a test body. Handlers that
    // capture such locals must have finished before the body returns.
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::createSerial("sources");
};

TEST_F(SourceTest, ReadSourceFiresWhileReadableAndStopsAfterCancel) {
    Pipe pipe;
    auto source = DispatchSource::makeRead(pipe.readEnd(), queue);
    ASSERT_NE(source, nullptr);
    std::atomic<int> events{0};
    DispatchSemaphore fired;
    DispatchSemaphore cancelled;
    std::atomic<bool> onQueue{true};
    source->setEventHandler([&] {
        // The read and the write are two steps, which is fine because the handlers run one at a
        // time on the queue.
        onQueue = onQueue && queue->isCurrent();
        ++events;
        fired.signal();  // does not read: the pipe stays readable
    });
    source->setCancelHandler([&] { cancelled.signal(); });
    source->resume();
    pipe.put();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(fired.wait(kTimeout));  // level-triggered: fires again and again
    }
    source->cancel();
    ASSERT_TRUE(cancelled.wait(kTimeout));
    // Taken after the cancel handler ran, so the count must be final.
    const int atCancel = events.load();
    // For a source that was still live, this byte would be reason to fire again.
    pipe.put();
    flush(queue);
    EXPECT_EQ(events.load(), atCancel);
    EXPECT_TRUE(onQueue.load());
    EXPECT_TRUE(source->isCancelled());
}

TEST_F(SourceTest, ReadSourceFiresOncePerByteWhenTheHandlerReads) {
    Pipe pipe;
    auto source = DispatchSource::makeRead(pipe.readEnd(), queue);
    ASSERT_NE(source, nullptr);
    DispatchSemaphore fired;
    std::atomic<int> bytes{0};
    source->setEventHandler([&] {
        // Emptying the pipe ends its readable state, so the source falls silent until the next
        // byte.
        while (pipe.take()) {
            ++bytes;
        }
        fired.signal();
    });
    source->resume();
    for (int i = 1; i <= 3; ++i) {
        pipe.put();
        // Waiting for each byte before the next is sent keeps the total equal to i in every round.
        ASSERT_TRUE(fired.wait(kTimeout));
        EXPECT_EQ(bytes.load(), i);
    }
    source->cancel();
}

TEST_F(SourceTest, TwoReadSourcesOnOneDescriptorBothFire) {
    Pipe pipe;
    auto first = DispatchSource::makeRead(pipe.readEnd(), queue);
    // An epoll set refuses to add the same descriptor twice, so two sources on one descriptor need
    // separate registrations.
    auto second = DispatchSource::makeRead(pipe.readEnd(), queue);
    ASSERT_TRUE(first && second);
    DispatchSemaphore firstFired;
    DispatchSemaphore secondFired;
    first->setEventHandler([&] { firstFired.signal(); });
    second->setEventHandler([&] { secondFired.signal(); });
    first->resume();
    second->resume();
    pipe.put();
    EXPECT_TRUE(firstFired.wait(kTimeout));
    EXPECT_TRUE(secondFired.wait(kTimeout));
    first->cancel();
    second->cancel();
    // The pipe stays readable: a handler may still be running; let it end before the
    // semaphores it signals go.
    flush(queue);
}

// The port server's pattern: the cancel handler closes the descriptor, and a new source
// may reuse the number at once.
TEST_F(SourceTest, CancelHandlerMayCloseTheWatchedDescriptor) {
    // The system hands out the lowest free descriptors, so a later round is likely to get the
    // number just closed. A registration left over from the round before would then get in the
    // way.
    for (int round = 0; round < 3; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        auto source = DispatchSource::makeRead(fds[0], queue);
        ASSERT_NE(source, nullptr);
        DispatchSemaphore fired;
        DispatchSemaphore closed;
        source->setEventHandler([&] { fired.signal(); });
        // The number is copied into the handler, which takes over closing the read end. The test
        // closes only the write end.
        source->setCancelHandler([&, fd = fds[0]] {
            ::close(fd);
            closed.signal();
        });
        source->resume();
        ASSERT_EQ(::write(fds[1], "x", 1), 1);
        ASSERT_TRUE(fired.wait(kTimeout)) << round;
        source->cancel();
        // Also makes sure that the handlers are done with this round's semaphores before they go
        // out of scope.
        ASSERT_TRUE(closed.wait(kTimeout));
        ::close(fds[1]);
    }
}

TEST_F(SourceTest, CancelHandlerRunsOnceOnTheQueueAfterTheRunningHandler) {
    Pipe pipe;
    auto source = DispatchSource::makeRead(pipe.readEnd(), queue);
    ASSERT_NE(source, nullptr);
    DispatchSemaphore entered;
    DispatchSemaphore release;
    DispatchSemaphore cancelDone;
    std::mutex mutex;
    std::vector<std::string> log;
    std::atomic<int> cancels{0};
    std::atomic<bool> cancelOnQueue{false};
    source->setEventHandler([&] {
        {
            std::lock_guard lock(mutex);
            log.push_back("event begin");
        }
        entered.signal();
        release.wait(kTimeout);
        // The lock is taken anew after the wait. Holding it while blocked would also hold up a
        // cancel handler that ran too early, and hide the mistake.
        std::lock_guard lock(mutex);
        log.push_back("event end");
    });
    source->setCancelHandler([&] {
        cancelOnQueue = queue->isCurrent();
        ++cancels;
        {
            std::lock_guard lock(mutex);
            log.push_back("cancel");
        }
        cancelDone.signal();
    });
    source->resume();
    pipe.put();
    ASSERT_TRUE(entered.wait(kTimeout));
    source->cancel();  // from this thread while the handler is blocked
    source->cancel();  // twice changes nothing
    // The event handler is still waiting for release, so a cancel handler that ran now would have
    // overtaken it.
    EXPECT_FALSE(cancelDone.wait(0.02));
    release.signal();
    ASSERT_TRUE(cancelDone.wait(kTimeout));
    flush(queue);
    // Both cancel() calls and the flush are behind us, so a second run of the handler would have
    // been counted.
    EXPECT_EQ(cancels.load(), 1);
    EXPECT_TRUE(cancelOnQueue.load());
    std::lock_guard lock(mutex);
    EXPECT_EQ(log, (std::vector<std::string>{"event begin", "event end", "cancel"}));
}

TEST_F(SourceTest, CancelFromInsideTheEventHandler) {
    auto source = DispatchSource::makeManual(queue);
    ASSERT_NE(source, nullptr);
    std::vector<std::string> log;  // queue only
    DispatchSemaphore done;
    source->setEventHandler([&] {
        log.push_back("event");
        // Cancelling from within a handler does not run the cancel handler on the spot. The event
        // handler finishes first, so "after cancel" is logged before "cancel".
        source->cancel();
        source->trigger();  // ignored once cancelled
        log.push_back("after cancel");
    });
    source->setCancelHandler([&] {
        log.push_back("cancel");
        done.signal();
    });
    source->resume();
    source->trigger();
    ASSERT_TRUE(done.wait(kTimeout));
    flush(queue);
    EXPECT_EQ(log, (std::vector<std::string>{"event", "after cancel", "cancel"}));
}

TEST_F(SourceTest, CancelBeforeResumeRunsOnlyTheCancelHandler) {
    auto source = DispatchSource::makeManual(queue);
    ASSERT_NE(source, nullptr);
    std::atomic<int> events{0};
    DispatchSemaphore cancelled;
    source->setEventHandler([&] { ++events; });
    source->setCancelHandler([&] { cancelled.signal(); });
    // The source has not been resumed, so this trigger is only held, and the cancel then discards
    // it.
    source->trigger();
    source->cancel();
    // The cancel handler runs even for a source that was never resumed, so releasing resources
    // there is not skipped.
    ASSERT_TRUE(cancelled.wait(kTimeout));
    source->resume();  // no effect after cancel
    source->trigger();
    flush(queue);
    EXPECT_EQ(events.load(), 0);
    // A signal left over here would mean that the late resume ran the cancel handler a second
    // time.
    EXPECT_FALSE(cancelled.wait(0.0));
}

TEST_F(SourceTest, TimerRepeats) {
    auto source = DispatchSource::makeTimer(0.005, queue);
    ASSERT_NE(source, nullptr);
    DispatchSemaphore ticked;
    source->setEventHandler([&] { ticked.signal(); });
    source->resume();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ticked.wait(kTimeout));
    }
    source->cancel();
}

TEST_F(SourceTest, TimerRejectsIntervalsThatNeverElapse) {
    // NaN compares false with everything, so a test for "zero or less" would not catch it.
    for (double interval : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(DispatchSource::makeTimer(interval, queue), nullptr) << interval;
    }
}

TEST_F(SourceTest, ManualSourceCoalescesTriggersBeforeTheHandlerRuns) {
    auto source = DispatchSource::makeManual(queue);
    ASSERT_NE(source, nullptr);
    std::atomic<int> events{0};
    DispatchSemaphore fired;
    source->setEventHandler([&] {
        ++events;
        fired.signal();
    });
    source->resume();

    // Hold the queue so that three triggers arrive before the handler can run.
    DispatchSemaphore gate;
    // This block occupies the serial queue, and the source's handler needs the same queue to run.
    queue->async([&] { gate.wait(kTimeout); });
    source->trigger();
    source->trigger();
    source->trigger();
    gate.signal();
    ASSERT_TRUE(fired.wait(kTimeout));
    flush(queue);
    // The three triggers merge into one event: a trigger only marks the source as due and is not
    // counted.
    EXPECT_EQ(events.load(), 1);

    // Once the handler has run, the next trigger gives a new event, so the merging does not
    // swallow later ones.
    source->trigger();
    ASSERT_TRUE(fired.wait(kTimeout));
    flush(queue);
    EXPECT_EQ(events.load(), 2);
    source->cancel();
}

TEST_F(SourceTest, TriggersBeforeResumeFireOnceAtResume) {
    auto source = DispatchSource::makeManual(queue);
    ASSERT_NE(source, nullptr);
    std::atomic<int> events{0};
    DispatchSemaphore fired;
    source->setEventHandler([&] {
        ++events;
        fired.signal();
    });
    // Triggers given before resume are remembered, but as a single mark, so two of them fire the
    // handler once.
    source->trigger();
    source->trigger();
    source->resume();
    ASSERT_TRUE(fired.wait(kTimeout));
    flush(queue);
    EXPECT_EQ(events.load(), 1);
}

TEST_F(SourceTest, DroppingTheLastReferenceCancels) {
    Pipe pipe;
    std::atomic<int> events{0};
    std::atomic<int> cancels{0};
    DispatchSemaphore cancelled;
    {
        auto source = DispatchSource::makeRead(pipe.readEnd(), queue);
        ASSERT_NE(source, nullptr);
        source->setEventHandler([&] { ++events; });
        source->setCancelHandler([&] {
            ++cancels;
            cancelled.signal();
        });
        source->resume();
    }
    // Nothing calls cancel() here: the end of the scope drops the only reference, and that alone
    // leads to the cancel handler.
    ASSERT_TRUE(cancelled.wait(kTimeout));
    // The pipe held no data before this byte, so an event could only come from a source that is
    // still watching.
    pipe.put();
    flush(queue);
    EXPECT_EQ(events.load(), 0);
    EXPECT_EQ(cancels.load(), 1);
}

TEST_F(SourceTest, DroppedSourcesCloseTheirOwnDescriptors) {
    DispatchSemaphore cancelled;
    std::vector<int> created;
    {
        Pipe pipe;
        // The source is dropped at once. Starting the shared thread now keeps its lasting
        // descriptor out of the numbers counted as new below.
        DispatchSource::makeManual(queue);  // starts the epoll thread, whose descriptor stays
        flush(queue);
        const std::set<int> before = openDescriptors();
        // Declared after the pipe and therefore destroyed before it, so the read end is still open
        // while the sources are dropped. The watched process is this one, which cannot exit during
        // the test.
        std::vector<std::shared_ptr<DispatchSource>> sources = {
            DispatchSource::makeTimer(1.0, queue),
            DispatchSource::makeManual(queue),
            DispatchSource::makeRead(pipe.readEnd(), queue),
            DispatchSource::makeProcessExit(::getpid(), queue),
        };
        for (int fd : openDescriptors()) {
            // Only numbers that were not open before are put down to the four sources.
            if (!before.count(fd)) {
                created.push_back(fd);
            }
        }
        for (auto& source : sources) {
            ASSERT_NE(source, nullptr);
            source->setCancelHandler([&] { cancelled.signal(); });
        }
        sources[0]->resume();
        sources[1]->resume();
        sources[2]->resume();  // the last is dropped without ever being resumed
    }
    // Each kind opens one descriptor of its own, and that includes the read source, which was
    // given one to watch.
    EXPECT_EQ(created.size(), 4u);
    // All four cancel handlers must run, including that of the source that was never resumed.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(cancelled.wait(kTimeout));
    }
    flush(queue);
    const std::set<int> after = openDescriptors();
    for (int fd : created) {
        EXPECT_EQ(after.count(fd), 0u) << "descriptor " << fd << " still open";
    }
}

TEST_F(SourceTest, SourceKeepsItsQueueAliveUntilTheCancelHandlerRan) {
    DispatchSemaphore cancelled;
    auto ownQueue = DispatchQueue::createSerial("owned-by-source");
    auto source = DispatchSource::makeManual(ownQueue);
    ASSERT_NE(source, nullptr);
    std::atomic<bool> onQueue{false};
    // A plain pointer is captured because a shared one would itself keep the queue alive and prove
    // nothing.
    source->setCancelHandler([&, raw = ownQueue.get()] {
        onQueue = raw->isCurrent();
        cancelled.signal();
    });
    source->resume();
    // From here on only the source refers to the queue, and the next line drops the source as
    // well.
    ownQueue.reset();
    source.reset();  // the queue goes on its own thread, after the cancel handler
    ASSERT_TRUE(cancelled.wait(kTimeout));
    EXPECT_TRUE(onQueue.load());
}

TEST_F(SourceTest, RejectsWhatCannotBeWatched) {
    // Factories answer a bad argument with null, so callers check the pointer before they set
    // handlers.
    EXPECT_EQ(DispatchSource::makeRead(-1, queue), nullptr);
    EXPECT_EQ(DispatchSource::makeProcessExit(0, queue), nullptr);
    EXPECT_EQ(DispatchSource::makeProcessExit(-1, queue), nullptr);
    EXPECT_EQ(DispatchSource::makeManual(nullptr), nullptr);
    // A regular file cannot be polled.
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // epoll refuses regular files, and that must surface here and not as a source that never
    // fires.
    EXPECT_EQ(DispatchSource::makeRead(fd, queue), nullptr);
    ::close(fd);
}

TEST_F(SourceTest, HandlersMayRunOnTheMainQueue) {
    auto main = DispatchQueue::main();
    auto source = DispatchSource::makeManual(main);
    ASSERT_NE(source, nullptr);
    std::atomic<int> events{0};
    // This handler can only run inside the loop below and is also what ends it.
    source->setEventHandler([&] {
        ++events;
        platform::stopMainLoop();
    });
    source->resume();
    source->trigger();
    platform::runMainLoop();
    EXPECT_EQ(events.load(), 1);
    source->cancel();
    // Runs what the cancel may have queued on the main queue, so that nothing is left for the next
    // test.
    platform::drainMainQueue();
}

// ---------------------------------------------------------------------------------------

class ProcessExitSourceTest : public SourceTest {
  protected:
    // A child that exits once `release()` closes its pipe.
    pid_t spawnWaitingChild() {
        int fds[2];
        // The child waits for the end of this pipe, not for a signal or a delay. It therefore also
        // ends if the test process dies, since that closes the write end.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        // The child first closes its own copy of the write end. With that copy open its read would
        // never see the end of the pipe.
        if (pid == 0) {
            ::close(fds[1]);
            char c;
            while (::read(fds[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        releaseFd_ = fds[1];
        return pid;
    }
    void release() {
        ::close(releaseFd_);
        // Marks the descriptor as closed, so TearDown does not close a number that may by then
        // belong to something else.
        releaseFd_ = -1;
    }
    // Lets the child go even when an assertion ended the test before it called release().
    void TearDown() override {
        if (releaseFd_ >= 0) {
            release();
        }
    }

    int releaseFd_ = -1;
};

TEST_F(ProcessExitSourceTest, FiresOnceForAChildThatExitsWhileWatched) {
    const pid_t child = spawnWaitingChild();
    ASSERT_GT(child, 0);
    auto source = DispatchSource::makeProcessExit(child, queue);
    ASSERT_NE(source, nullptr);
    std::atomic<int> events{0};
    DispatchSemaphore fired;
    source->setEventHandler([&] {
        ++events;
        fired.signal();
    });
    source->resume();
    EXPECT_FALSE(fired.wait(0.02));  // still running
    release();
    ASSERT_TRUE(fired.wait(kTimeout));
    int status = 0;
    // The source reports the exit but does not reap the child: its status is still there for
    // waitpid to collect.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    flush(queue);
    EXPECT_EQ(events.load(), 1);
    source->cancel();
}

TEST_F(ProcessExitSourceTest, FiresForAChildThatHadAlreadyExited) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // Exited (and not yet reaped) before the source exists.
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so its pid stays valid for the
    // source made next.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    auto source = DispatchSource::makeProcessExit(child, queue);
    ASSERT_NE(source, nullptr);
    DispatchSemaphore fired;
    source->setEventHandler([&] { fired.signal(); });
    source->resume();
    // The exit came before the watch began, so the source must report a state that already holds
    // and not only a change.
    EXPECT_TRUE(fired.wait(kTimeout));
    source->cancel();
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

TEST_F(ProcessExitSourceTest, AReapedChildCannotBeWatched) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // Reaping frees the pid, so there is no process left to watch and the factory has to answer
    // with null.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(DispatchSource::makeProcessExit(child, queue), nullptr);
}

}  // namespace
