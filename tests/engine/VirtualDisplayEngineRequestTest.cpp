// Request dispatch: each action, its answers and the display-state transitions it causes.

#include <gtest/gtest.h>

#include "support/EngineTestHarness.h"

namespace {

using testsupport::EngineTestHarness;
using Action = DisplayHelperIPC::Action;
using Request = DisplayHelperIPC::Request;
using Response = DisplayHelperIPC::Response;

constexpr int32_t kHost = 4100;
// A second pid, needed because a lease belongs to an id and a process together.
constexpr int32_t kOtherHost = 4200;

// Most tests send a request, then check the answer, the simulated displays, the process watches
// and the notification count. Tests that need another configuration, or a state set before
// start(), build their own harness.
class EngineRequestTest : public ::testing::Test {
  protected:
    void SetUp() override { h.start(); }

    Response status() { return h.send(EngineTestHarness::request(Action::status, kHost)); }
    // The pid is a parameter so that a test can pair the right lease with the wrong process.
    Response renew(const std::string& lease, int32_t pid) {
        return h.send(EngineTestHarness::request(Action::renewLease, pid, lease));
    }
    uint32_t displayID() { return status().activeDisplayID.value_or(0); }

    EngineTestHarness h;
};

// Checks that a refusal carries nothing but ok, the error and a version. The three single checks
// give readable failures; the comparison with a bare record then catches any extra field, such as
// a display id or a capability flag. The version is passed in because some refusals do not carry
// the engine's own.
void expectErrorOnly(const Response& r, const std::string& error, const std::string& version) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, error);
    EXPECT_EQ(r.helperVersion, version);
    Response bare;
    bare.ok = false;
    bare.error = error;
    bare.helperVersion = version;
    EXPECT_EQ(r, bare) << "every other field absent";
}

// The capability flags are present even without a display. Although the request carries a pid,
// status neither notifies nor starts a watch on that process.
TEST_F(EngineRequestTest, StatusDescribesTheEngineAndChangesNothing) {
    Response r = status();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.helperVersion, EngineTestHarness::testVersion);
    EXPECT_EQ(r.activeDisplayID, std::nullopt);
    EXPECT_EQ(r.leaseId, std::nullopt);
    EXPECT_EQ(r.logicalWidth, std::nullopt);
    EXPECT_EQ(r.supportsHostLifecycle, true);
    EXPECT_EQ(r.supportsUninstall, true);
    EXPECT_EQ(r.supportsInPlaceResize, true);
    EXPECT_EQ(h.stateChanges(), 0);
    EXPECT_EQ(h.processes->sourcesCreated(kHost), 0);
}

// The missing class must be in the configuration before the harness is built, so the fixture is
// not used. Status reports the lack of support through ok alone, while an ensure names it and also
// leaves it in the menu's lastError.
TEST(EngineStatusTest, UnsupportedSystemAnswersNotOkWithoutError) {
    platform::SimulatedDisplayConfig config;
    config.faults.missingClasses = {"CGVirtualDisplayMode"};
    EngineTestHarness h(config);
    h.start();
    EXPECT_FALSE(h.engine->isSupportedOnCurrentSystem());
    Response r = h.send(EngineTestHarness::request(Action::status, kHost));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.supportsHostLifecycle, true);

    Response e = h.ensure("L", kHost);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error, "unsupported_macos_runtime");
    EXPECT_EQ(h.engine->snapshotForMenu().lastError, "unsupported_macos_runtime");
}

TEST(EngineVersionTest, AbsentBundleVersionIsUnknown) {
    EngineTestHarness h;
    // Cleared before start(), so that the engine starts without a version. The same fallback text
    // then shows in the engine's field and in its answers.
    h.version = std::nullopt;
    h.start();
    EXPECT_EQ(h.engine->helperVersion, "unknown");
    EXPECT_EQ(h.send(EngineTestHarness::request(Action::status, 1)).helperVersion, "unknown");
}

// Both requests are turned down before the engine makes a display, notifies or tries to watch the
// host.
TEST_F(EngineRequestTest, EnsureWithoutALeaseCreatesNothing) {
    for (const std::optional<std::string>& lease :
         {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        Response r = h.send(EngineTestHarness::request(Action::ensureDisplay, kHost, lease));
        expectErrorOnly(r, "missing_lease_id", EngineTestHarness::testVersion);
    }
    EXPECT_EQ(h.sim->counters().displaysMade, 0);
    EXPECT_EQ(h.stateChanges(), 0);
    EXPECT_EQ(h.processes->makeAttempts(kHost), 0);
}

// Pins the values used when a request names only its lease: 1280x800 logical with HiDPI on, hence
// 2560x1600 pixels, at 60 Hz and under the default name.
TEST_F(EngineRequestTest, EnsureWithOnlyALeaseCreatesTheDefaultDisplay) {
    Response r = h.ensure("lease-1", kHost);
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.helperVersion, EngineTestHarness::testVersion);
    EXPECT_EQ(r.leaseId, "lease-1");
    ASSERT_TRUE(r.activeDisplayID);
    EXPECT_NE(*r.activeDisplayID, 0u);
    EXPECT_EQ(r.logicalWidth, 1280);
    EXPECT_EQ(r.logicalHeight, 800);
    EXPECT_EQ(r.pixelWidth, 2560);
    EXPECT_EQ(r.pixelHeight, 1600);
    EXPECT_EQ(r.supportsHostLifecycle, true);
    EXPECT_EQ(r.supportsUninstall, true);
    EXPECT_EQ(r.supportsInPlaceResize, true);

    auto made = h.sim->madeDescriptors();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].name, "Quelna Extended");
    EXPECT_EQ(made[0].serialNum, 1364525057u);
    auto settings = h.sim->appliedSettings(*r.activeDisplayID);
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->hiDPI);
    ASSERT_FALSE(settings->modes.empty());
    EXPECT_EQ(settings->modes[0].refreshRate, 60);
    // Placed right of the main display: the stored arrangement's default.
    EXPECT_GE(h.sim->displayBounds(*r.activeDisplayID).x, 1440);

    // Creating the display, taking the lease and starting the watch together cause one
    // notification.
    EXPECT_EQ(h.stateChanges(), 1);
    EXPECT_EQ(h.processes->liveSourceCount(kHost), 1) << "the holder is watched";
    auto snapshot = h.engine->snapshotForMenu();
    EXPECT_TRUE(snapshot.hasDisplay);
    EXPECT_FALSE(snapshot.isManualMode);
    EXPECT_EQ(snapshot.logicalWidth, 1280);
    EXPECT_EQ(snapshot.logicalHeight, 800);
}

// The rows share one engine and one lease, so the first creates the display and the other three
// resize it. Width is held to 512 through 1920 and height to 320 through 1440: -5x99999 gives
// 512x1440. Odd sizes in range drop by one, as 1001x701 gives 1000x700.
TEST_F(EngineRequestTest, RequestedValuesAreUsedAndSizesBoundedFirst) {
    struct Case {
        int64_t width, height;
        int64_t expectedWidth, expectedHeight;
    };
    const Case cases[] = {{1440, 900, 1440, 900},
                          {4000, 100, 1920, 320},
                          {1001, 701, 1000, 700},
                          {-5, 99999, 512, 1440}};
    for (const Case& c : cases) {
        Request req = EngineTestHarness::request(Action::ensureDisplay, kHost, "L");
        req.logicalWidth = c.width;
        req.logicalHeight = c.height;
        // Without HiDPI the pixel size equals the logical size, so one pair of expected values
        // serves both checks.
        req.hiDPI = false;
        h.processes->setAlive(kHost);
        Response r = h.send(req);
        ASSERT_TRUE(r.ok) << c.width << "x" << c.height << ": " << r.error.value_or("");
        EXPECT_EQ(r.logicalWidth, c.expectedWidth);
        EXPECT_EQ(r.logicalHeight, c.expectedHeight);
        EXPECT_EQ(r.pixelWidth, c.expectedWidth);
        EXPECT_EQ(r.pixelHeight, c.expectedHeight);
    }
    EXPECT_EQ(h.sim->counters().displaysMade, 1) << "always resized in place";

    // The release forces the next ensure to create a display, since a resize in place makes no new
    // descriptor in which to look for the name.
    h.send(EngineTestHarness::request(Action::releaseDisplay, kHost, "L"));
    Request named = EngineTestHarness::request(Action::ensureDisplay, kHost, "N");
    named.name = "Studio";
    ASSERT_TRUE(h.send(named).ok);
    EXPECT_EQ(h.sim->madeDescriptors().back().name, "Studio");
}

// The order matters: were the arrangement stored before the create, a failed request would still
// change where later displays go. Here the refused create leaves right in force and writes
// nothing.
TEST_F(EngineRequestTest, AHostsArrangementIsStoredOnlyWhenEnsureSucceeds) {
    Request req = EngineTestHarness::request(Action::ensureDisplay, kHost, "L");
    req.arrangement = DisplayArrangement::left;
    auto faults = h.sim->faults();
    faults.initRefused = true;
    h.sim->setFaults(faults);
    h.processes->setAlive(kHost);
    EXPECT_FALSE(h.send(req).ok);
    EXPECT_EQ(h.engine->snapshotForMenu().arrangement, DisplayArrangement::right);
    EXPECT_EQ(h.preferences->writes(), 0);

    // The same request is repeated without the fault, so the outcome differs only through the
    // success of the create.
    h.sim->setFaults({});
    Response r = h.send(req);
    ASSERT_TRUE(r.ok);
    EXPECT_LT(h.sim->displayBounds(*r.activeDisplayID).x, 0);
    EXPECT_EQ(h.engine->snapshotForMenu().arrangement, DisplayArrangement::left);
    EXPECT_EQ(h.preferences->objectForKey(VirtualDisplayEngine::arrangementDefaultsKey),
              MemoryPreferenceStore::string("left"));
    EXPECT_EQ(h.preferences->writes(), 1);
    // Unchanged arrangement: not written again.
    ASSERT_TRUE(h.send(req).ok);
    EXPECT_EQ(h.preferences->writes(), 1);
}

// There is one display and one lease at a time. A new lease from another process replaces the old
// one and resizes the display, keeping its id; the former holder learns of this when its renewal
// answers lease_not_found.
TEST_F(EngineRequestTest, ASecondHostTakesTheSameDisplayOverInPlace) {
    Response first = h.ensure("lease-1", kHost);
    ASSERT_TRUE(first.ok);
    Request second = EngineTestHarness::request(Action::ensureDisplay, kOtherHost, "lease-2");
    second.logicalWidth = 1440;
    second.logicalHeight = 900;
    h.processes->setAlive(kOtherHost);
    Response r = h.send(second);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.activeDisplayID, first.activeDisplayID);
    EXPECT_EQ(r.leaseId, "lease-2");
    EXPECT_EQ(r.logicalWidth, 1440);
    EXPECT_EQ(h.sim->virtualDisplayCount(), 1u);

    expectErrorOnly(renew("lease-1", kHost), "lease_not_found", EngineTestHarness::testVersion);
    EXPECT_TRUE(renew("lease-2", kOtherHost).ok);
}

// The manual display is adopted, not replaced: the id stays, no second display is made, and manual
// mode ends because the display now belongs to a lease.
TEST_F(EngineRequestTest, EnsureTurnsAManualDisplayIntoALeasedOne) {
    h.engine->enableManualPreset(1400, 1000);
    h.settle();
    const uint32_t manualID = displayID();
    ASSERT_NE(manualID, 0u);
    ASSERT_TRUE(h.engine->snapshotForMenu().isManualMode);

    Response r = h.ensure("L", kHost);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.activeDisplayID, manualID);
    EXPECT_EQ(h.sim->counters().displaysMade, 1);
    EXPECT_FALSE(h.engine->snapshotForMenu().isManualMode);
    EXPECT_EQ(r.leaseId, "L");
}

// A failed takeover must not harm the present holder. The answer combines the error with the state
// still in force, lease-1 at 1280 wide and 1600 pixels high, so the caller can see what was kept.
TEST_F(EngineRequestTest, ARefusedResizeKeepsTheOldGeometryAndLease) {
    Response first = h.ensure("lease-1", kHost);
    ASSERT_TRUE(first.ok);
    h.takeStateChanges();

    // 120 Hz: normalised by a create, but refused by a resize, which passes it through.
    Request req = EngineTestHarness::request(Action::ensureDisplay, kOtherHost, "lease-2");
    req.logicalWidth = 1440;
    req.logicalHeight = 900;
    req.refreshRate = 120;
    h.processes->setAlive(kOtherHost);
    Response r = h.send(req);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "resize_kept_previous");
    EXPECT_EQ(r.activeDisplayID, first.activeDisplayID);
    EXPECT_EQ(r.leaseId, "lease-1");
    EXPECT_EQ(r.logicalWidth, 1280);
    EXPECT_EQ(r.pixelHeight, 1600);
    // The error alone is enough to notify, although the geometry and the lease did not change.
    EXPECT_EQ(h.takeStateChanges(), 1);
    EXPECT_EQ(h.engine->snapshotForMenu().lastError, "resize_kept_previous");

    EXPECT_TRUE(renew("lease-1", kHost).ok) << "the old lease stays in force";
    expectErrorOnly(renew("lease-2", kOtherHost), "lease_not_found",
                    EngineTestHarness::testVersion);

    // The next successful ensure clears the error.
    ASSERT_TRUE(h.ensure("lease-1", kHost).ok);
    EXPECT_EQ(h.engine->snapshotForMenu().lastError, std::nullopt);
}

// The counterpart of the refused resize: the same 120 Hz succeeds when there is no display yet,
// because a create turns it into 60.
TEST(EngineCreateRateTest, A120HzRequestCreatesA60HzDisplay) {
    EngineTestHarness h;
    h.start();
    Request req = EngineTestHarness::request(Action::ensureDisplay, kHost, "L");
    req.refreshRate = 120;
    h.processes->setAlive(kHost);
    Response r = h.send(req);
    ASSERT_TRUE(r.ok);
    auto settings = h.sim->appliedSettings(*r.activeDisplayID);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->modes[0].refreshRate, 60);
}

// Here even the holder's own request ends its lease. Once neither the new nor the old geometry can
// be applied, the display is removed, so the answer has no display or lease, only the error and
// the engine's general fields.
TEST_F(EngineRequestTest, AResizeThatLosesTheDisplayRemovesIt) {
    Response first = h.ensure("lease-1", kHost);
    ASSERT_TRUE(first.ok);
    // Drops the notification of the create, so the count below covers the resize alone.
    h.takeStateChanges();
    // The user mirrors it and the system will not let go: even the old geometry fails.
    ASSERT_TRUE(h.sim->userMirror(*first.activeDisplayID, h.sim->mainDisplayID()));
    auto faults = h.sim->faults();
    faults.stayMirrored = true;
    h.sim->setFaults(faults);

    Request req = EngineTestHarness::request(Action::ensureDisplay, kHost, "lease-1");
    req.logicalWidth = 1440;
    req.logicalHeight = 900;
    Response r = h.send(req);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "invalid_lease_display");
    EXPECT_EQ(r.activeDisplayID, std::nullopt);
    EXPECT_EQ(r.leaseId, std::nullopt);
    EXPECT_EQ(r.helperVersion, EngineTestHarness::testVersion);
    EXPECT_EQ(h.sim->virtualDisplayCount(), 0u);
    EXPECT_EQ(h.takeStateChanges(), 2) << "the removal and the failure";
    auto snapshot = h.engine->snapshotForMenu();
    EXPECT_FALSE(snapshot.hasDisplay);
    EXPECT_EQ(snapshot.lastError, "invalid_lease_display");
}

// The simulated display never comes online, and the failed create leaves none behind. Unlike the
// bare refusals, this answer still carries the capability flags.
TEST_F(EngineRequestTest, AFailedCreateReportsTheBackendCode) {
    auto faults = h.sim->faults();
    faults.neverOnline = true;
    h.sim->setFaults(faults);
    Response r = h.ensure("L", kHost);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "display_not_online");
    EXPECT_EQ(r.activeDisplayID, std::nullopt);
    EXPECT_EQ(r.helperVersion, EngineTestHarness::testVersion);
    EXPECT_EQ(r.supportsInPlaceResize, true);
    EXPECT_EQ(h.sim->virtualDisplayCount(), 0u);
    EXPECT_EQ(h.stateChanges(), 1);
    EXPECT_EQ(h.processes->makeAttempts(kHost), 0) << "no lease, no watch";
}

// Shows the order of the checks: the lease id first, then the process, then the display. An
// unknown, missing or differently cased id gives lease_not_found; a matching id with the wrong pid
// or a changed display gives invalid_lease_display.
TEST_F(EngineRequestTest, RenewLeaseChecksLeaseHolderAndDisplay) {
    expectErrorOnly(renew("L", kHost), "lease_not_found", EngineTestHarness::testVersion);
    Response first = h.ensure("L", kHost);
    ASSERT_TRUE(first.ok);
    h.takeStateChanges();

    expectErrorOnly(h.send(EngineTestHarness::request(Action::renewLease, kHost)),
                    "lease_not_found", EngineTestHarness::testVersion);
    expectErrorOnly(renew("l", kHost), "lease_not_found", EngineTestHarness::testVersion);
    // The right lease from another process: the record's default version, not ours.
    expectErrorOnly(renew("L", kOtherHost), "invalid_lease_display", "4.0.0");

    Response ok = renew("L", kHost);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.leaseId, "L");
    EXPECT_EQ(ok.logicalWidth, 1280);
    EXPECT_EQ(h.takeStateChanges(), 0) << "renewals do not notify";

    // The user changed the display's mode behind our back.
    ASSERT_TRUE(h.sim->userSetMode(*first.activeDisplayID, 2560, 1600, false));
    expectErrorOnly(renew("L", kHost), "invalid_lease_display", "4.0.0");
    EXPECT_TRUE(h.engine->snapshotForMenu().hasDisplay) << "the display stays";
}

// Mirroring alone fails the check, even though the display still exists. A renewal does not try to
// undo the mirror.
TEST_F(EngineRequestTest, RenewLeaseFailsOnAMirroredDisplay) {
    Response first = h.ensure("L", kHost);
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(h.sim->userMirror(*first.activeDisplayID, h.sim->mainDisplayID()));
    expectErrorOnly(renew("L", kHost), "invalid_lease_display", "4.0.0");
}

// A release needs both the lease id and the holder's pid. Any mismatch is answered with ok and the
// current state, so a late release from a former holder cannot remove its successor's display.
TEST_F(EngineRequestTest, ReleaseRemovesOnlyTheHoldersLease) {
    ASSERT_TRUE(h.ensure("L", kHost).ok);
    h.takeStateChanges();
    // The wrong id, no id, and the right id from the wrong process.
    const Request misses[] = {
        EngineTestHarness::request(Action::releaseDisplay, kHost, "other"),
        EngineTestHarness::request(Action::releaseDisplay, kHost),
        EngineTestHarness::request(Action::releaseDisplay, kOtherHost, "L"),
    };
    for (const Request& miss : misses) {
        Response r = h.send(miss);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.leaseId, "L");
    }
    EXPECT_EQ(h.takeStateChanges(), 0);

    // The matching release removes the display with one notification. Watching is tied to the host
    // process and not to the lease, so it continues.
    Response r = h.send(EngineTestHarness::request(Action::releaseDisplay, kHost, "L"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.activeDisplayID, std::nullopt);
    EXPECT_EQ(h.sim->virtualDisplayCount(), 0u);
    EXPECT_EQ(h.takeStateChanges(), 1);
    EXPECT_EQ(h.processes->liveSourceCount(kHost), 1) << "the host watch goes on";
}

// Attaching does two separate things: it links the engine to a host, and for a positive pid it
// also watches that process. The link is what allows a later exit to report a quit.
TEST_F(EngineRequestTest, AttachHostWatchesThePositivePidAndAlwaysLinks) {
    h.processes->setAlive(kHost);
    EXPECT_TRUE(h.send(EngineTestHarness::request(Action::attachHost, kHost)).ok);
    EXPECT_EQ(h.processes->liveSourceCount(kHost), 1);
    EXPECT_EQ(h.takeStateChanges(), 1);

    // pid 0 only links; a later hostExiting then decides to quit (quit-with-host is on).
    EngineTestHarness fresh;
    fresh.start();
    EXPECT_TRUE(fresh.send(EngineTestHarness::request(Action::attachHost, 0)).ok);
    EXPECT_EQ(fresh.processes->makeAttempts(0), 0);
    EXPECT_EQ(fresh.stateChanges(), 1);
    fresh.send(EngineTestHarness::request(Action::hostExiting, 0));
    EXPECT_EQ(fresh.hostExits(), (std::vector<std::pair<int32_t, bool>>{{0, true}}));

    // The control case: the same exit message on an engine that was never attached reports false,
    // with the quit switch at its default of on.
    EngineTestHarness unlinked;
    unlinked.start();
    unlinked.send(EngineTestHarness::request(Action::hostExiting, kHost));
    EXPECT_EQ(unlinked.hostExits(), (std::vector<std::pair<int32_t, bool>>{{kHost, false}}))
        << "never linked: no quit";
}

// An absent lease counts as a match for the holder's pid, while a different lease keeps the
// display. No attachHost is sent, yet each exit reports true, so a successful ensure links the
// host as well.
TEST_F(EngineRequestTest, HostExitingFromTheHolderRemovesItsDisplay) {
    struct Case {
        std::optional<std::string> lease;
        bool removed;
    };
    const Case cases[] = {{std::nullopt, true}, {"L", true}, {"other", false}};
    for (const Case& c : cases) {
        // A new harness for each row, because an exit ends the watch and may remove the display.
        EngineTestHarness t;
        t.start();
        ASSERT_TRUE(t.ensure("L", kHost).ok);
        t.takeStateChanges();
        Response r = t.send(EngineTestHarness::request(Action::hostExiting, kHost, c.lease));
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(t.sim->virtualDisplayCount(), c.removed ? 0u : 1u) << c.lease.value_or("-");
        EXPECT_EQ(t.takeStateChanges(), c.removed ? 1 : 0);
        // The decision is made and reported either way; the watch of the host ends.
        EXPECT_EQ(t.hostExits(), (std::vector<std::pair<int32_t, bool>>{{kHost, true}}));
        EXPECT_EQ(t.processes->liveSourceCount(kHost), 0);
    }
}

// The exit of a process that does not hold the lease is reported under its own pid with no quit.
// The holder keeps its display and its watch.
TEST_F(EngineRequestTest, HostExitingFromAnotherProcessLeavesTheWatch) {
    ASSERT_TRUE(h.ensure("L", kHost).ok);
    h.processes->setAlive(kOtherHost);
    Response r = h.send(EngineTestHarness::request(Action::hostExiting, kOtherHost));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(h.hostExits(), (std::vector<std::pair<int32_t, bool>>{{kOtherHost, false}}));
    EXPECT_EQ(h.processes->liveSourceCount(kHost), 1);
    EXPECT_TRUE(h.engine->snapshotForMenu().hasDisplay);
}

// The host is attached and the quit switch is on, which would otherwise report true. The manual
// display, which no host owns, turns the decision to false and stays.
TEST_F(EngineRequestTest, HostExitingLeavesAManualDisplay) {
    h.engine->enableManualPreset(1400, 1000);
    h.processes->setAlive(kHost);
    h.send(EngineTestHarness::request(Action::attachHost, kHost));
    h.send(EngineTestHarness::request(Action::hostExiting, kHost));
    EXPECT_TRUE(h.engine->snapshotForMenu().hasDisplay);
    EXPECT_EQ(h.hostExits(), (std::vector<std::pair<int32_t, bool>>{{kHost, false}}))
        << "manual mode: no quit";
}

// The engine only passes the wish on through the callback; it removes nothing itself and does not
// notify.
TEST_F(EngineRequestTest, RequestUninstallPostsTheCallbackAndChangesNothing) {
    Response r = h.send(EngineTestHarness::request(Action::requestUninstall, kHost));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(h.uninstallRequests(), 1);
    EXPECT_EQ(h.stateChanges(), 0);
}

// Clearing the error counts as a change just as setting it does, hence two notifications.
TEST_F(EngineRequestTest, SetLastErrorSetsClearsAndNotifies) {
    h.engine->setLastError("IPC port already bound");
    h.settle();
    EXPECT_EQ(h.engine->snapshotForMenu().lastError, "IPC port already bound");
    h.engine->setLastError(std::nullopt);
    h.settle();
    EXPECT_EQ(h.engine->snapshotForMenu().lastError, std::nullopt);
    EXPECT_EQ(h.stateChanges(), 2);
}

// The whole snapshot is compared, so the fields not set here, such as lastError and isManualMode,
// must keep their defaults too. The arrangement and quit switch show what applies with nothing
// stored.
TEST_F(EngineRequestTest, SnapshotWithoutADisplay) {
    EngineMenuSnapshot expected;
    expected.hasDisplay = false;
    expected.logicalWidth = 0;
    expected.logicalHeight = 0;
    expected.arrangement = DisplayArrangement::right;
    expected.quitWithQuelna = true;
    EXPECT_EQ(h.engine->snapshotForMenu(), expected);
}

}  // namespace
