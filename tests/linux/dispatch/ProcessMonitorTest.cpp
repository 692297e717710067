/*
 * Exercises two process monitors: the Linux one against real forked children, the fake one against
 * a table of pids the test fills in. Existence is answered in errno terms, with 0 for a process
 * that is there, and asking for an exit source gives either a source or null. The tests set a
 * handler, resume the source, cause the exit, then wait on a semaphore which that handler signals.
 */
#include "platform/ProcessMonitor.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

#include "platform/linux/dispatch/LinuxProcessMonitor.h"
#include "support/FakeProcessMonitor.h"

namespace {

using platform::DispatchQueue;
using platform::DispatchSemaphore;
using testsupport::FakeProcessMonitor;

constexpr double kTimeout = 10.0;

// Waits for work queued earlier on a serial queue, since sync returns only after its empty block
// has had its turn.
void flush(const std::shared_ptr<DispatchQueue>& queue) {
    queue->sync([] {});
}

TEST(LinuxProcessMonitorTest, ExistenceTestTellsGoneFromAlive) {
    auto monitor = platform::makeLinuxProcessMonitor();
    EXPECT_EQ(monitor->existenceTest(::getpid()), 0);

    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // An exited child stays a zombie, and its pid stays taken, until it is reaped, so this must
    // precede the ESRCH check.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(monitor->existenceTest(child), ESRCH);

    // pid 1 always exists; unless we are root it is not ours to signal.
    const int init = monitor->existenceTest(1);
    EXPECT_TRUE(init == 0 || init == EPERM) << init;
    if (::geteuid() != 0) {
        EXPECT_EQ(init, EPERM);
    }
}

TEST(LinuxProcessMonitorTest, NonPositivePidsNameNoProcess) {
    auto monitor = platform::makeLinuxProcessMonitor();
    // To kill(), 0 and negative pids mean process groups or every reachable process, so they must
    // be refused with EINVAL.
    for (pid_t pid : {0, -1, -12345}) {
        EXPECT_EQ(monitor->existenceTest(pid), EINVAL) << pid;
        EXPECT_EQ(monitor->makeExitSource(pid, DispatchQueue::createSerial("q")), nullptr);
    }
}

TEST(LinuxProcessMonitorTest, ExitSourceFiresWhenTheChildExits) {
    auto monitor = platform::makeLinuxProcessMonitor();
    auto queue = DispatchQueue::createSerial("exit");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[1]);
        char c;
        // Blocks until end of file, which needs both copies of the write end closed: the child's
        // own above and the parent's after resume. The child thus stays alive while the source is
        // set up.
        while (::read(fds[0], &c, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(fds[0]);
    ASSERT_GT(child, 0);

    auto source = monitor->makeExitSource(child, queue);
    ASSERT_NE(source, nullptr);
    DispatchSemaphore fired;
    std::atomic<bool> onQueue{false};
    source->setEventHandler([&] {
        onQueue = queue->isCurrent();
        fired.signal();
    });
    source->resume();
    ::close(fds[1]);  // lets the child exit
    ASSERT_TRUE(fired.wait(kTimeout));
    EXPECT_TRUE(onQueue.load());
    source->cancel();
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(monitor->makeExitSource(child, queue), nullptr);  // reaped: gone
}

// ---------------------------------------------------------------------------------------

TEST(FakeProcessMonitorTest, AnswersItsTable) {
    FakeProcessMonitor fake;
    fake.setAlive(10);
    fake.setPermissionDenied(11);
    fake.setDead(12);
    struct Case {
        pid_t pid;
        int expected;
    };
    // Pid 99 has no entry and reads as gone by default, while 0 is rejected as invalid.
    for (Case c :
         {Case{10, 0}, Case{11, EPERM}, Case{12, ESRCH}, Case{99, ESRCH}, Case{0, EINVAL}}) {
        EXPECT_EQ(fake.existenceTest(c.pid), c.expected) << c.pid;
    }
    // The default reaches only pids without an entry: 99 becomes alive, but 12 keeps its explicit
    // dead state.
    fake.setDefault(FakeProcessMonitor::State::alive);
    EXPECT_EQ(fake.existenceTest(99), 0);
    EXPECT_EQ(fake.existenceTest(12), ESRCH);
    // One call came from the loop and one from after the default changed.
    EXPECT_EQ(fake.existenceTests(99), 2);
}

TEST(FakeProcessMonitorTest, ExitFiresEachLiveSourceOnce) {
    FakeProcessMonitor fake;
    fake.setAlive(42);
    auto queue = DispatchQueue::createSerial("fake");
    auto first = fake.makeExitSource(42, queue);
    auto second = fake.makeExitSource(42, queue);
    auto cancelled = fake.makeExitSource(42, queue);
    ASSERT_TRUE(first && second && cancelled);
    EXPECT_EQ(fake.sourcesCreated(42), 3);
    EXPECT_EQ(fake.liveSourceCount(42), 3);

    std::atomic<int> events{0};
    DispatchSemaphore fired;
    for (auto* source : {&first, &second, &cancelled}) {
        (*source)->setEventHandler([&] {
            ++events;
            fired.signal();
        });
        (*source)->resume();
    }
    // Cancelling before the exit takes the live count from 3 to 2 and keeps this handler out of
    // the event total.
    cancelled->cancel();
    EXPECT_EQ(fake.liveSourceCount(42), 2);

    fake.exit(42);
    ASSERT_TRUE(fired.wait(kTimeout));
    ASSERT_TRUE(fired.wait(kTimeout));
    fake.exit(42);  // a process ends once
    // An extra event already queued by the second exit would run before this returns and show up
    // in the count.
    flush(queue);
    EXPECT_EQ(events.load(), 2);
    EXPECT_EQ(fake.existenceTest(42), ESRCH);

    second.reset();  // dropped counts as not live
    // The first source has already fired yet still counts as live; cancelling or dropping a source
    // is what lowers the count.
    EXPECT_EQ(fake.liveSourceCount(42), 1);
    EXPECT_EQ(fake.liveSourceCount(), 1);
}

TEST(FakeProcessMonitorTest, NoSourceForAGonePidOrWhenToldToFail) {
    FakeProcessMonitor fake;
    auto queue = DispatchQueue::createSerial("fake");
    EXPECT_EQ(fake.makeExitSource(7, queue), nullptr);  // unknown: gone by default
    fake.setAlive(7);
    fake.setExitSourcesFail(true);
    EXPECT_EQ(fake.makeExitSource(7, queue), nullptr);
    // Both refused calls count as attempts, though neither created a source.
    EXPECT_EQ(fake.makeAttempts(7), 2);
    EXPECT_EQ(fake.sourcesCreated(7), 0);
}

TEST(FakeProcessMonitorTest, HookRunsBetweenCreationAndReturn) {
    FakeProcessMonitor fake;
    fake.setAlive(5);
    // Runs inside makeExitSource, so the caller receives a valid source for a pid that is already
    // gone.
    fake.setAfterMakeExitSource([&](pid_t pid) { fake.setDead(pid); });
    auto source = fake.makeExitSource(5, DispatchQueue::createSerial("fake"));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(fake.existenceTest(5), ESRCH);  // died before the re-test; the source never fires
}

}  // namespace
