// Lease expiry, the host watch, host exit, transfer and the two removal operations, on a
// virtual clock and a fake process table.

#include <gtest/gtest.h>

#include <cmath>

#include "support/EngineTestHarness.h"

namespace {

using testsupport::EngineTestHarness;
using testsupport::FakeProcessMonitor;
using Action = DisplayHelperIPC::Action;
using Exits = std::vector<std::pair<int32_t, bool>>;

// Entries only in the fake process table. No real process with these numbers is involved.
constexpr int32_t kHost = 5100;
constexpr int32_t kOtherHost = 5200;

// Each test gets a new harness and a started engine, so leases, watches and recorded callbacks do
// not carry over.
class EngineLeaseTest : public ::testing::Test {
  protected:
    void SetUp() override { h.start(); }

    bool hasDisplay() { return h.engine->snapshotForMenu().hasDisplay; }
    // Runs one watchdog pass to its end. The check is asynchronous, so without settling, the
    // assertions after it could read the state from before the pass.
    void check() {
        h.engine->checkLeaseLivenessAsync();
        h.settle();
    }
    // False means the engine refused the renewal, as it does once the lease is gone.
    bool renew(const std::string& lease, int32_t pid) {
        return h.send(EngineTestHarness::request(Action::renewLease, pid, lease)).ok;
    }
    void attach(int32_t pid) { h.send(EngineTestHarness::request(Action::attachHost, pid)); }

    EngineTestHarness h;
};

TEST_F(EngineLeaseTest, ALeaseLivesTwentySecondsAfterItsLastRenewalAndNotLonger) {
    ASSERT_TRUE(h.ensure("L", kHost).ok);
    // A whole second on the virtual clock, so that T + 20.0 is exact.
    const double now = h.waiter->uptime();
    // Moves to a whole second at least 5 s ahead: from 3.25 it advances 4 + 5 - 3.25 = 5.75, to
    // 9.0. That stays well inside the 20 s, so the renewal below still finds its lease.
    h.waiter->advance(std::ceil(now) + 5 - now);
    ASSERT_TRUE(renew("L", kHost));
    const double renewedAt = h.waiter->uptime();
    // Taking the count also resets it, so later values cover only what happened since.
    h.takeStateChanges();

    h.waiter->advance(20.0);
    // Guards the setup. A rounding error here would make the boundary check below meaningless.
    ASSERT_EQ(h.waiter->uptime() - renewedAt, 20.0);
    check();
    EXPECT_TRUE(hasDisplay()) << "exactly 20 s is still in force";
    EXPECT_EQ(h.takeStateChanges(), 0);

    // The smallest step past the limit used here. The pair of checks pins the comparison: at 20.0
    // the lease holds, at 20.001 it does not.
    h.waiter->advance(0.001);
    check();
    EXPECT_FALSE(hasDisplay());
    EXPECT_EQ(h.takeStateChanges(), 1);
    EXPECT_EQ(h.sim->virtualDisplayCount(), 0u);
    EXPECT_TRUE(h.hostExits().empty()) << "expiry is not a host exit";
    EXPECT_EQ(h.processes->liveSourceCount(kHost), 1) << "the watch is untouched";
    // A late renewal does not revive an expired lease.
    EXPECT_FALSE(renew("L", kHost));
}

// Only a second has passed since the grant, so expiry cannot be the reason for the removal. The
// check itself has to ask whether the holder exists.
TEST_F(EngineLeaseTest, ADeadHolderLosesItsDisplayAtTheNextCheck) {
    ASSERT_TRUE(h.ensure("L", kHost).ok);
    h.waiter->advance(1);
    ASSERT_TRUE(renew("L", kHost));
    h.processes->setDead(kHost);  // gone, and its exit event has not arrived
    check();
    EXPECT_FALSE(hasDisplay());
}

TEST_F(EngineLeaseTest, AnExistenceTestDeniedByPermissionNeverShortensALease) {
    ASSERT_TRUE(h.ensure("L", kHost).ok);
    // The process exists but may not be signalled. Treating that answer as death would take the
    // display from a running host.
    h.processes->setPermissionDenied(kHost);
    const double grantedAt = h.waiter->uptime();
    for (int tick = 0; tick < 10; ++tick) {
        h.waiter->advance(2.0);
        check();
        EXPECT_TRUE(hasDisplay()) << "tick " << tick;
    }
    // Ten ticks of 2 s have used up the 20 s, so this comes to 0.5 s and puts the clock at 20.5 s
    // after the grant. The permission answer must not lengthen the lease either.
    h.waiter->advance(grantedAt + 20.0 - h.waiter->uptime() + 0.5);
    check();
    EXPECT_FALSE(hasDisplay()) << "but it still expires";
    EXPECT_GE(h.processes->existenceTests(kHost), 10);
}

TEST_F(EngineLeaseTest, AManualDisplayNeverExpiresAndOutlivesTheHost) {
    h.engine->enableManualPreset(1400, 1000);
    h.processes->setAlive(kHost);
    attach(kHost);
    // Twenty ticks of 2 s make 40 s, twice the life of a lease, with no renewal.
    for (int tick = 0; tick < 20; ++tick) {
        h.waiter->advance(2.0);
        check();
    }
    EXPECT_TRUE(hasDisplay());
    ASSERT_TRUE(h.exitProcess(kHost));
    EXPECT_TRUE(hasDisplay());
    EXPECT_EQ(h.hostExits(), (Exits{{kHost, false}})) << "manual mode: no quit";
}

TEST_F(EngineLeaseTest, AttachingTheSameProcessTwiceMakesOneSource) {
    h.processes->setAlive(kHost);
    attach(kHost);
    attach(kHost);
    ASSERT_TRUE(h.ensure("L", kHost).ok);
    // ensureDisplay attaches its client too, so this is the third attachment of the same process,
    // and still only one source has been made.
    EXPECT_EQ(h.processes->sourcesCreated(kHost), 1);
    EXPECT_EQ(h.processes->liveSourceCount(kHost), 1);

    h.processes->setAlive(kOtherHost);
    attach(kOtherHost);
    // There is one watched host at a time. Attaching another drops the old watch without reporting
    // an exit.
    EXPECT_EQ(h.processes->liveSourceCount(kHost), 0) << "the first source is cancelled";
    EXPECT_EQ(h.processes->liveSourceCount(kOtherHost), 1);

    // The first host's exit is no longer watched: nothing happens.
    h.processes->exit(kHost);
    h.settle();
    EXPECT_TRUE(h.hostExits().empty());
}

TEST_F(EngineLeaseTest, AHostThatExitedBeforeItsSourceWasArmedIsHandledAtOnce) {
    // Gone before the attachment: no source can be made.
    h.processes->setDead(kHost);
    auto r = h.send(EngineTestHarness::request(Action::ensureDisplay, kHost, "L"));
    // The request itself succeeds. The loss of the host is handled as a separate event, which then
    // removes the display and reports the exit.
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(hasDisplay()) << "the holder's display goes with it";
    EXPECT_EQ(h.hostExits(), (Exits{{kHost, true}}));
    EXPECT_EQ(h.processes->liveSourceCount(), 0);
}

TEST_F(EngineLeaseTest, AHostThatExitsWhileItsSourceIsArmedIsHandledAtOnce) {
    h.processes->setAlive(kHost);
    // Marks the process dead right after its source is made, without sending an exit event, so the
    // engine has to test for existence again once the source is armed. The hook is stored in the
    // monitor, so it captures a raw pointer; a shared one would keep the monitor alive through
    // itself.
    h.processes->setAfterMakeExitSource([p = h.processes.get()](pid_t pid) { p->setDead(pid); });
    auto r = h.send(EngineTestHarness::request(Action::ensureDisplay, kHost, "L"));
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(hasDisplay());
    EXPECT_EQ(h.hostExits(), (Exits{{kHost, true}}));
    EXPECT_EQ(h.processes->liveSourceCount(kHost), 0) << "its source was cancelled";
}

TEST_F(EngineLeaseTest, TheWatchedHostsExitRemovesItsDisplayAndReportsTheDecision) {
    ASSERT_TRUE(h.ensure("L", kHost).ok);
    h.takeStateChanges();
    ASSERT_TRUE(h.exitProcess(kHost));
    EXPECT_FALSE(hasDisplay());
    EXPECT_EQ(h.takeStateChanges(), 1);
    EXPECT_EQ(h.hostExits(), (Exits{{kHost, true}}));
    EXPECT_EQ(h.processes->liveSourceCount(), 0);

    // Still linked: a fresh host that exits again makes the same decision.
    h.processes->setAlive(kOtherHost);
    attach(kOtherHost);
    ASSERT_TRUE(h.exitProcess(kOtherHost));
    // The second host never had a display. The link outlives the first exit, and that is enough
    // for the decision to be true again.
    EXPECT_EQ(h.hostExits(), (Exits{{kHost, true}, {kOtherHost, true}}));
}

TEST_F(EngineLeaseTest, TheExitOfAWatchedHostThatIsNotTheHolderLeavesTheDisplay) {
    h.processes->setAlive(kOtherHost);
    attach(kOtherHost);
    h.processes->setAlive(kHost);
    // ensureDisplay from kHost moves the watch to kHost; watch kOtherHost again.
    ASSERT_TRUE(h.ensure("L", kHost).ok);
    // Now the lease holder and the watched host are different processes, which is the case under
    // test.
    attach(kOtherHost);
    h.takeStateChanges();
    ASSERT_TRUE(h.exitProcess(kOtherHost));
    EXPECT_TRUE(hasDisplay());
    EXPECT_EQ(h.takeStateChanges(), 0);
    // The quit decision does not depend on the display: it is true even though another process
    // still holds one.
    EXPECT_EQ(h.hostExits(), (Exits{{kOtherHost, true}}));
}

// With no holder to compare against, the lease counts as belonging to whichever host is watched.
TEST_F(EngineLeaseTest, TheWatchedHostsExitRemovesADisplayLeasedWithoutAProcess) {
    // clientPid 0: a lease no process holds.
    ASSERT_TRUE(h.send(EngineTestHarness::request(Action::ensureDisplay, 0, "L")).ok);
    h.processes->setAlive(kHost);
    attach(kHost);
    ASSERT_TRUE(h.exitProcess(kHost));
    EXPECT_FALSE(hasDisplay());
}

TEST_F(EngineLeaseTest, WithQuitWithHostOffTheDecisionIsAlwaysFalse) {
    h.engine->setQuitWithQuelna(false);
    ASSERT_TRUE(h.ensure("L", kHost).ok);
    ASSERT_TRUE(h.exitProcess(kHost));
    // The exit is still reported with the option off. Only the flag changes.
    EXPECT_EQ(h.hostExits(), (Exits{{kHost, false}}));
}

TEST_F(EngineLeaseTest, DestroySyncEndsTheWatchWithoutTheCallback) {
    ASSERT_TRUE(h.ensure("L", kHost).ok);
    h.takeStateChanges();
    h.engine->destroySync();
    EXPECT_EQ(h.sim->virtualDisplayCount(), 0u) << "gone before destroySync returns";
    EXPECT_EQ(h.processes->liveSourceCount(), 0);
    // The exit comes after the watch has ended, so neither the event nor the later check may
    // report it.
    h.processes->exit(kHost);
    h.settle();
    EXPECT_TRUE(h.hostExits().empty());
    // One notification for the removal, and none added by the exit that followed.
    EXPECT_EQ(h.takeStateChanges(), 1);
    check();
    EXPECT_TRUE(h.hostExits().empty()) << "no watched host is left for the check";
}

TEST_F(EngineLeaseTest, DisableRemovesTheDisplayAndLeavesTheWatch) {
    ASSERT_TRUE(h.ensure("L", kHost).ok);
    h.engine->disableAsync();
    h.settle();
    EXPECT_FALSE(hasDisplay());
    EXPECT_EQ(h.sim->virtualDisplayCount(), 0u);
    // The lease goes together with the display, so the host must ask for a new display and cannot
    // renew.
    auto r = h.send(EngineTestHarness::request(Action::renewLease, kHost, "L"));
    EXPECT_EQ(r.error, "lease_not_found");
    EXPECT_EQ(h.processes->liveSourceCount(kHost), 1);

    // Without any display it still notifies.
    h.takeStateChanges();
    h.engine->disableAsync();
    h.settle();
    EXPECT_EQ(h.takeStateChanges(), 1);
}

TEST_F(EngineLeaseTest, AWatchedHostWithoutASourceIsNoticedByTheCheck) {
    // With no exit source to deliver an event, the periodic check is the only way to learn that
    // the host is gone.
    h.processes->setExitSourcesFail(true);
    ASSERT_TRUE(h.ensure("L", kHost).ok);
    EXPECT_EQ(h.processes->liveSourceCount(), 0);
    check();
    EXPECT_TRUE(h.hostExits().empty()) << "alive";
    h.processes->setPermissionDenied(kHost);
    check();
    EXPECT_TRUE(h.hostExits().empty()) << "not signallable is not gone";
    h.processes->setDead(kHost);
    check();
    EXPECT_FALSE(hasDisplay());
    EXPECT_EQ(h.hostExits(), (Exits{{kHost, true}}));
    // Handling the exit also clears the watched host. Otherwise each further check would find the
    // same dead process and report it again.
    check();
    EXPECT_EQ(h.hostExits().size(), 1u) << "handled once";
}

TEST_F(EngineLeaseTest, TransferStartsAFreshWatchAndNotifies) {
    ASSERT_TRUE(h.ensure("L", kHost).ok);
    // Uses up the first watch, so the transfer begins with no live source.
    ASSERT_TRUE(h.exitProcess(kHost));
    h.takeStateChanges();

    h.processes->setAlive(kOtherHost);
    h.engine->transferAttachedHost(kOtherHost);
    h.settle();
    EXPECT_EQ(h.takeStateChanges(), 1);
    EXPECT_EQ(h.processes->liveSourceCount(kOtherHost), 1);
    ASSERT_TRUE(h.exitProcess(kOtherHost));
    EXPECT_EQ(h.hostExits(), (Exits{{kHost, true}, {kOtherHost, true}}));
}

TEST_F(EngineLeaseTest, HostExitingEndsTheWatchOfThatHost) {
    ASSERT_TRUE(h.ensure("L", kHost).ok);
    // The announcement itself produces the single report counted below. The real exit that follows
    // must not add a second.
    h.send(EngineTestHarness::request(Action::hostExiting, kHost, "L"));
    EXPECT_EQ(h.processes->liveSourceCount(), 0);
    h.processes->exit(kHost);
    h.settle();
    EXPECT_EQ(h.hostExits().size(), 1u) << "no second report from the exit event";
}

TEST(EngineLifetimeTest, ReleasingTheEngineEndsItsWatchAndItsPendingWork) {
    EngineTestHarness h;
    h.start();
    ASSERT_TRUE(h.ensure("L", kHost).ok);
    EXPECT_EQ(h.processes->liveSourceCount(kHost), 1);

    // Work posted while the engine goes away finds nothing to act on.
    std::weak_ptr<VirtualDisplayEngine> weak = h.engine;
    // Keep the queue beyond the engine, so the test can still wait for work that was posted to it.
    auto queue = h.engine->queue();
    queue->async([] {});
    h.engine->checkLeaseLivenessAsync();
    // Drops the harness's reference while the check above may still be queued or running.
    h.engine.reset();
    // The queue is serial, so the posted check has finished when this returns. Work that kept a
    // lasting reference to the engine would leave the weak pointer alive.
    queue->sync([] {});
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(h.processes->liveSourceCount(kHost), 0);
    EXPECT_EQ(h.sim->virtualDisplayCount(), 0u) << "the handle went with the engine";
    h.processes->exit(kHost);
    // Runs whatever reached the main queue, so the empty result below is not merely a callback
    // still waiting.
    platform::drainMainQueue();
    EXPECT_TRUE(h.hostExits().empty());
}

}  // namespace
