/*
 * Drives a VirtualDisplayController through start-up, menu actions, host exits, quitting and
 * uninstalling, with its outside services replaced by fakes. The fixture hands the controller an
 * Environment, runs the fake application so the delegate starts up, then drains the engine queue
 * and the main queue before a test looks at the result. Many of the fakes write to one shared log,
 * so a test can compare the order of calls across them, not just their presence. Conditions have
 * to be set on the fakes before launch when start-up reads them, and alert answers have to be
 * queued before the action that opens the dialog. Tests with several cases call TearDown and SetUp
 * by hand to get a new round inside one test body.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ipc/DisplayHelperPortServer.h"
#include "main/PendingDisplayBackend.h"
#include "main/VirtualDisplayController.h"
#include "platform/linux/ports/LinuxMachPorts.h"
#include "support/EngineTestHarness.h"
#include "support/ForwardingMachPorts.h"
#include "support/RecordingAppSeams.h"
#include "support/TableCodeSigning.h"

namespace {

using namespace testsupport;
using platform::LoginItemStatus;
using platform::RunningApplication;

// Given to the controller as its own process id. Tests also put it in the list of running
// instances, where the controller has to skip it.
constexpr int32_t ownPid = 4242;
// Key under which tests register other instances of the helper in the running-applications fake.
// Hosts are registered under the same identifier without the ".vd" ending.
constexpr const char* helperId = "me.vorlend.app.quelna.vd";

// A death test's child runs SetUp again and dies before its TearDown; its runtime folder
// goes under this folder of the parent's, which the parent removes.
constexpr const char* kRootVariable = "QVD_CONTROLLER_TEST_ROOT";

// One round consists of a runtime folder, a port name, a log and a set of fakes. The harness,
// backend, missingAnchors and reported are not renewed by SetUp, so they carry over when a test
// starts a second round itself.
class ControllerTest : public ::testing::Test {
  protected:
    // Runs before each test and also by hand between cases. Changes made to the fakes are lost
    // here, so a case sets its conditions after this call.
    void SetUp() override {
        const char* root = std::getenv(kRootVariable);
        // mkdtemp overwrites the six X characters in place, which is why it gets the string's own
        // writable buffer. The name is usable only after that call has succeeded.
        std::string dir = std::string(root != nullptr ? root : "/tmp") + "/qvd-controller-XXXXXX";
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        runtimeDir = dir;
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        // The process id keeps test processes running side by side apart, and the counter keeps
        // rounds within one process apart. Being static, it goes on counting across fixtures, so a
        // later round cannot meet the port of an earlier one.
        static std::atomic<int> counter{0};
        portName = "R5M8Q2V7KJ.me.vorlend.app.quelna.vd.test." + std::to_string(::getpid()) + "." +
                   std::to_string(counter++);
        // Has to exist before the fakes below, because they take the pointer in their
        // constructors. Replacing it later would leave them writing to the old log; tests
        // therefore clear it instead.
        log = std::make_shared<std::vector<std::string>>();
        uninstallRequestsSent = 0;
        serviceAnswer.reset();
        application = std::make_shared<FakeApplication>(log);
        statusBar = std::make_shared<FakeStatusBar>(log);
        alerts = std::make_shared<FakeAlertPanel>(log);
        locale = std::make_shared<FakeLocale>();
        running = std::make_shared<FakeRunningApplications>();
        loginItem = std::make_shared<FakeLoginItem>(log);
        workspace = std::make_shared<FakeWorkspace>(log);
        files = std::make_shared<FakeFileManager>(log);
        bundle = std::make_shared<FakeBundle>();
        defaults = std::make_shared<FakeUserDefaults>(log);
        tasks = std::make_shared<FakeTaskFactory>(log);
        platform::LinuxMachPorts::Options ports;
        // Keeps the service names in this round's own folder, so a helper running on the same
        // machine cannot hold the port or answer for it.
        ports.namespaceDirectory = runtimeDir;
        ipc = {std::make_shared<platform::LinuxMachPorts>(ports),
               std::make_shared<TableCodeSigning>()};
    }

    void TearDown() override {
        // The fixture lets go of the controller first, then runs what is still queued for the main
        // thread, so that leftover blocks do not run in the next round. The folder goes last, once
        // the port in it is no longer needed.
        controller.reset();
        platform::drainMainQueue();
        std::filesystem::remove_all(runtimeDir);
    }

    // Builds the controller without starting it. Tests that need a hook in place during start-up
    // use this and call run() themselves; the others use launch().
    std::shared_ptr<VirtualDisplayController> make(std::vector<std::string> arguments = {
                                                       "/opt/bin/quelna-vd"}) {
        VirtualDisplayController::Environment env;
        // Keeps the engine the controller asks for, so tests can question it directly, even after
        // the controller has shut down. A backend counts only if it was set before this runs.
        env.makeEngine = [this] {
            auto engineEnv = harness.environment();
            if (backend)
                engineEnv.backend = *backend;
            engine = VirtualDisplayEngine::create(std::move(engineEnv));
            return engine;
        };
        env.application = application;
        env.statusBar = statusBar;
        env.alerts = alerts;
        env.locale = locale;
        env.runningApplications = running;
        env.loginItem = loginItem;
        env.workspace = workspace;
        env.fileManager = files;
        env.bundle = bundle;
        env.userDefaults = defaults;
        env.tasks = tasks;
        // Copies the services as they are now. A test that wants other ports has to replace
        // ipc.ports before calling make() or launch().
        env.ipc = ipc;
        env.arguments = std::move(arguments);
        env.processIdentifier = ownPid;
        env.portName = portName;
        // Stands for asking the instance that serves the port to uninstall. It counts the requests
        // and gives the answer the test prepared, where nullopt means that no answer came.
        env.requestUninstallFromService = [this] {
            ++uninstallRequestsSent;
            return serviceAnswer;
        };
        // This limit and the next are kept small because some tests really run into them: a
        // registration tool that hangs, and another instance that does not end.
        env.registrationToolTimeout = 0.05;
        env.otherInstancesTimeout = 0.1;
        env.missingTrustAnchors = missingAnchors;
        env.reportProblem = [this](const std::string& problem) { reported.push_back(problem); };
        controller = VirtualDisplayController::create(std::move(env));
        // Has to come before run(), which starts the controller through its delegate.
        application->setDelegate(controller);
        return controller;
    }

    // Returns with start-up finished and its queued work done. The settle() call uses the engine,
    // so this works only because the controller makes its engine on the uninstall path too.
    std::shared_ptr<VirtualDisplayController> launch(std::vector<std::string> arguments = {
                                                         "/opt/bin/quelna-vd"}) {
        make(std::move(arguments));
        application->run();
        settle();
        return controller;
    }

    // Engine work done, and what it posted to the main queue run.
    void settle() {
        // Engine work can post to the main queue, and a block there can give the engine new work.
        // One pass follows a single such hop; three passes cover the short chains. The empty sync
        // returns after the work queued ahead of it.
        for (int i = 0; i < 3; ++i) {
            engine->queue()->sync([] {});
            platform::drainMainQueue();
        }
    }

    // For results that take more hops than settle() follows or that come from another thread. A
    // timeout gives false instead of failing the test, so callers wrap it in ASSERT_TRUE or
    // EXPECT_TRUE.
    template <typename Predicate>
    bool settleUntil(Predicate done) {
        // Real time, not the harness's clock, which moves only when a test advances it. The ten
        // seconds are just an upper limit, since the loop ends as soon as the condition holds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            settle();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Compares whole entries, so the argument has to include the parameters, as in
    // "setActivationPolicy:1".
    bool logged(const std::string& entry) const {
        return std::find(log->begin(), log->end(), entry) != log->end();
    }
    // A missing entry gives the size of the log, which is greater than the position of every entry
    // that is there.
    size_t indexOf(const std::string& entry) const {
        return static_cast<size_t>(std::find(log->begin(), log->end(), entry) - log->begin());
    }
    int count(const std::string& entry) const {
        return static_cast<int>(std::count(log->begin(), log->end(), entry));
    }
    // Made anew for each call from the current controller, so it does not outlive a round. It
    // needs a controller, hence a make() or launch() before it.
    VirtualDisplayController::Testing testing() {
        return VirtualDisplayController::Testing(*controller);
    }
    bool hasServer() { return testing().isServing(); }
    // Runs a menu action without opening the menu, which lets tests pass items that the real menu
    // would not contain.
    void perform(StatusMenuAction action, const platform::MenuItem& item) {
        testing().statusMenu().perform(action, item);
    }
    // Presets are picked by the tag, arrangements by the represented string; other actions get a
    // plain item with tag 0.
    platform::MenuItem itemWith(long tag, std::optional<std::string> represented = std::nullopt) {
        platform::MenuItem item;
        item.tag = tag;
        item.representedObject = std::move(represented);
        return item;
    }
    // Opens the menu through the status button and answers the chosen item's title.
    std::shared_ptr<platform::Menu> openMenu() {
        // The action is the one the controller put on the button at launch, so this takes the same
        // way as a click. It cannot be used when the status item has no button.
        statusBar->button->action();
        return statusBar->button->poppedUp;
    }
    // The result refers to the menu's own item, so the caller keeps the menu while using it. A
    // missing title throws, which fails the test with the title in the message.
    const platform::MenuItem& itemTitled(const platform::Menu& menu, const std::string& title) {
        for (const auto& item : menu.items()) {
            if (item.title == title)
                return item;
        }
        throw std::runtime_error("no item " + title);
    }
    // Answers are queued, not given on the spot: the dialog runs to its end inside the call that
    // opens it, so the answer has to be there beforehand. The first button of the uninstall dialog
    // confirms, and the next one cancels.
    void confirmNextAlert() { alerts->answers.push_back(platform::alertFirstButtonReturn); }
    void cancelNextAlert() { alerts->answers.push_back(platform::alertFirstButtonReturn + 1); }
    std::vector<std::string> alertTitles() const {
        std::vector<std::string> titles;
        for (const auto& a : alerts->shown)
            titles.push_back(a.messageText);
        return titles;
    }

    // Lives as long as the test, not the round. Its clock, its process table and its counters keep
    // their values across TearDown and SetUp, so tests compare such counters with a value taken
    // earlier in the same round.
    EngineTestHarness harness;
    // The engine's display backend instead of the harness's simulation.
    std::optional<DisplayBackend> backend;
    std::string runtimeDir;
    std::string portName;
    // Shared with the fakes, which is what makes the order between, say, an alert and a login-item
    // call visible.
    CallLog log;
    std::shared_ptr<FakeApplication> application;
    std::shared_ptr<FakeStatusBar> statusBar;
    std::shared_ptr<FakeAlertPanel> alerts;
    std::shared_ptr<FakeLocale> locale;
    std::shared_ptr<FakeRunningApplications> running;
    std::shared_ptr<FakeLoginItem> loginItem;
    std::shared_ptr<FakeWorkspace> workspace;
    std::shared_ptr<FakeFileManager> files;
    std::shared_ptr<FakeBundle> bundle;
    std::shared_ptr<FakeUserDefaults> defaults;
    std::shared_ptr<FakeTaskFactory> tasks;
    IpcServices ipc;
    std::shared_ptr<VirtualDisplayController> controller;
    // Stays set after TearDown until the next controller makes an engine. This reference is what
    // keeps the engine available for checks after termination.
    std::shared_ptr<VirtualDisplayEngine> engine;
    std::optional<DisplayHelperIPC::Response> serviceAnswer;
    int uninstallRequestsSent = 0;
    // Passed to the controller by make(). SetUp leaves it alone, so a value set in one round also
    // holds in the next one of the same test.
    std::optional<std::string> missingAnchors;
    // Problems told outside the menu, with their detailed cause. Like missingAnchors it is kept
    // between rounds, so a loop that counts entries has to clear it.
    std::vector<std::string> reported;
};

// ---------------------------------------------------------------------------------------
// Start-up and lifecycle

TEST_F(ControllerTest, StartUpRunsItsStepsInOrder) {
    // The steps are split here: the hook below has to be in place before run(), and the log is
    // compared before settle() lets later work add to it.
    make();
    bool serverUpWhenTimerScheduled = false;
    // Starting the server leaves no entry in the log, so its place in the order is checked from
    // inside the timer call: the server has to be up before the watchdog timer is scheduled.
    application->onScheduleTimer = [&] { serverUpWhenTimerScheduled = hasServer(); };
    EXPECT_FALSE(testing().hasStatusItem());
    EXPECT_FALSE(testing().uninstall().isDialogOpen());
    application->run();

    const std::vector<std::string> expected = {
        "disableAutomaticTermination:Quelna Virtual Display Companion",
        "disableSuddenTermination",
        "setActivationPolicy:1",
        "statusItemWithLength:-1.000000",
        "button.setImage",
        "button.setAction",
        "scheduledTimer:2.000000:repeats",
    };
    // Compares the whole log, so an extra call or two swapped steps fail as well as a missing one.
    // A new start-up step that logs has to be added to the list.
    EXPECT_EQ(*log, expected);
    EXPECT_TRUE(serverUpWhenTimerScheduled);
    EXPECT_TRUE(testing().hasStatusItem());
    EXPECT_TRUE(testing().hasWatchdog());
    settle();
    EXPECT_EQ(engine->snapshotForMenu().lastError, std::nullopt);
    EXPECT_EQ(statusBar->button->image,
              (platform::SymbolImage{"display", "Quelna Virtual Display", true}));
    // The icon looks disabled while no display exists, although the helper is running normally.
    EXPECT_TRUE(statusBar->button->appearsDisabled);
    EXPECT_EQ(statusBar->button->toolTip, "Status: Ready (Waiting or select preset)");
}

TEST_F(ControllerTest, UninstallSwitchAnywhereRunsOnlyTheUninstallFlow) {
    // The switch comes after an unrelated argument, so its position does not matter.
    launch({"/opt/bin/quelna-vd", "-psn_0", "--uninstall"});
    EXPECT_FALSE(testing().hasStatusItem());
    EXPECT_FALSE(testing().hasWatchdog());
    EXPECT_FALSE(hasServer());
    EXPECT_FALSE(logged("statusItemWithLength:-1.000000"));
    EXPECT_EQ(alertTitles(), std::vector<std::string>{"Uninstall Quelna Virtual Display?"});
    // Unanswered (no terminal): Cancel, which ends this process.
    EXPECT_TRUE(logged("terminate"));
    EXPECT_FALSE(logged("trash:/home/me/Applications/Q.app"));
    // The one lookup is for other instances of the helper. Hosts are not looked for on this path.
    EXPECT_EQ(running->queried, std::vector<std::string>{helperId});
}

TEST_F(ControllerTest, UninstallSwitchMustMatchExactly) {
    // A value after the switch or another letter case makes it an ordinary argument, so the helper
    // starts as usual.
    launch({"/opt/bin/quelna-vd", "--uninstall=yes", "--Uninstall"});
    EXPECT_TRUE(testing().hasStatusItem());
    EXPECT_TRUE(alerts->shown.empty());
}

TEST_F(ControllerTest, SecondInstanceKeepsRunningWithThePortNotice) {
    // Holds the controller's port name in this same process, so the controller's own server cannot
    // start. It has to be running before launch().
    DisplayHelperPortServer first(ipc, portName, true, [](DisplayHelperIPC::Request) {
        return DisplayHelperIPC::Response{};
    });
    ASSERT_TRUE(first.start());
    launch();
    EXPECT_FALSE(hasServer());
    EXPECT_TRUE(testing().hasWatchdog());
    EXPECT_FALSE(logged("terminate"));
    // The menu gets a short notice while the report below carries the exact cause. A taken port is
    // not fatal: the watchdog runs and nothing terminates.
    EXPECT_EQ(engine->snapshotForMenu().lastError,
              std::optional<std::string>("IPC port already bound"));
    auto menu = openMenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->items()[2].title, "Notice: IPC port already bound");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find("not started: the service name is already held by this process"),
              std::string::npos)
        << reported[0];
    first.stop();
}

TEST_F(ControllerTest, APortStartFailureTellsItsCauseOnceBesideTheOneNotice) {
    // Each folder makes the port layer fail in its own way. The notice in the menu is the same for
    // all three, and only the reported text tells them apart.
    struct Case {
        const char* name;
        std::string directory;  // the service folder given to the port layer
        std::string cause;
    };
    // Under /tmp the runtime folder is 26 characters long; a slash and 60 more make 87. Of the 107
    // bytes in a socket address that leaves 20 for the separator and the socket's own name.
    const std::string deep = runtimeDir + "/" + std::string(60, 'd');
    const std::string open = runtimeDir + "/open";
    const Case cases[] = {
        {"path too long", deep, "bytes, longer than the 107 a socket address holds"},
        {"folder missing", runtimeDir + "/missing", "cannot be used: No such file or directory"},
        {"folder open to others", open, "is open to group or others (mode 0755); it must be 0700"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These cases share one round, without SetUp between them, so the count below would
        // otherwise include the report of the case before.
        reported.clear();
        std::filesystem::create_directories(deep);
        // Modes are set explicitly because the process's umask affects those of a new folder. With
        // 0700 the deep folder can fail only by its length, and with 0755 the open one fails by
        // its mode.
        std::filesystem::permissions(deep, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(open);
        std::filesystem::permissions(open, std::filesystem::perms(0755));
        platform::LinuxMachPorts::Options options;
        options.namespaceDirectory = c.directory;
        // Has to happen before launch(), which copies the services into the environment.
        ipc.ports = std::make_shared<platform::LinuxMachPorts>(options);
        launch();
        EXPECT_FALSE(hasServer());
        EXPECT_EQ(engine->snapshotForMenu().lastError, "IPC port already bound");
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_NE(reported[0].find(c.cause), std::string::npos) << reported[0];
        // Does the first part of TearDown only. The runtime folder has to stay, since the next
        // case uses paths below it.
        controller.reset();
        platform::drainMainQueue();
    }
}

TEST_F(ControllerTest, NoTrustAnchorsIsToldOnceAndInTheMenu) {
    missingAnchors = "/opt/q/share/quelna-vd/anchors";
    launch();
    // Missing anchors do not stop the server. It keeps serving, and the notice says that host
    // requests will be refused.
    EXPECT_TRUE(hasServer());
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find("no trust anchors found in /opt/q/share/quelna-vd/anchors"),
              std::string::npos);
    EXPECT_EQ(engine->snapshotForMenu().lastError,
              "No trust anchors found in /opt/q/share/quelna-vd/anchors: every host request is "
              "refused");
    // Begins a second round for the other language. The language is set after SetUp, because SetUp
    // makes a new locale.
    TearDown();
    SetUp();
    missingAnchors = "";
    locale->languages = {"zh-Hans"};
    launch();
    EXPECT_EQ(engine->snapshotForMenu().lastError, "未找到信任锚，主程序的请求都会被拒绝");
}

TEST_F(ControllerTest, PortNoticeFollowsTheLanguage) {
    // With no preferred language at all, the texts are Chinese, not English.
    locale->languages = {};
    DisplayHelperPortServer first(ipc, portName, true, [](DisplayHelperIPC::Request) {
        return DisplayHelperIPC::Response{};
    });
    ASSERT_TRUE(first.start());
    launch();
    EXPECT_EQ(engine->snapshotForMenu().lastError,
              std::optional<std::string>("IPC 端口已被占用（可能已有实例运行）"));
    first.stop();
}

TEST_F(ControllerTest, WatchdogTickChecksTheLease) {
    launch();
    auto& live = *engine;
    DisplayHelperIPC::Request ensure;
    ensure.action = DisplayHelperIPC::Action::ensureDisplay;
    ensure.clientPid = 77;
    ensure.leaseId = "L";
    // The client stays alive throughout, so the passing of time is the one thing that can cost it
    // the display.
    harness.processes->setAlive(77);
    ASSERT_TRUE(live.handleIPC(ensure).ok);
    // Nobody renews the lease during this step. Moving the clock alone does not end the display;
    // the check happens in the timer tick fired below.
    harness.waiter->advance(25.0);
    // The fake timer does not run by itself. The single entry also shows that start-up schedules
    // no second timer.
    ASSERT_EQ(application->timers.size(), 1u);
    application->timers[0]->fire();
    settle();
    EXPECT_FALSE(live.snapshotForMenu().hasDisplay);
}

TEST_F(ControllerTest, HostExitHandling) {
    // Process 50 is the host that exited in every case. The hosts list is what the
    // running-applications fake reports at that moment, with true marking an entry that has
    // already terminated.
    struct Case {
        const char* name;
        bool shouldTerminate;
        bool dialogOpen;
        std::vector<RunningApplication> hosts;
        bool expectShutdown;
        int32_t expectTransferTo;  // 0: none
    };
    // In the last case 50 is skipped as the one that exited and 60 as terminated, so 70 is the
    // first that counts. The helper stays and watches 70, and 80 gets no part in it.
    const Case cases[] = {
        {"no auto-quit", false, false, {}, false, 0},
        // Decided after the dialog is cancelled, so the helper does not stay alone.
        {"dialog open, no other host", true, true, {}, true, 0},
        {"dialog open, another host", true, true, {{70, false}}, false, 70},
        {"no other host", true, false, {}, true, 0},
        {"only the exited one and a terminated one",
         true,
         false,
         {{50, false}, {60, true}},
         true,
         0},
        {"another host",
         true,
         false,
         {{50, false}, {60, true}, {70, false}, {80, false}},
         false,
         70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        running->byIdentifier["me.vorlend.app.quelna"] = c.hosts;
        harness.processes->setAlive(70);
        harness.processes->setAlive(80);
        launch();
        // The counters live in the harness and two cases move to process 70, so the check below
        // looks for one more than before, not for exactly one.
        const int sourcesBefore = harness.processes->sourcesCreated(c.expectTransferTo);
        if (c.dialogOpen) {
            // The exit arrives while the confirmation is on screen, which is then cancelled.
            alerts->whileOpen = [&] { testing().hostProcessExited(50, c.shouldTerminate); };
            // Queued before the flow is started, since presentUninstallFlow returns only after the
            // dialog has been answered. The exit reported meanwhile is decided after that.
            cancelNextAlert();
            testing().uninstall().presentUninstallFlow(false);
        } else {
            testing().hostProcessExited(50, c.shouldTerminate);
        }
        settle();
        EXPECT_EQ(logged("terminate"), c.expectShutdown);
        EXPECT_EQ(hasServer(), !c.expectShutdown);
        EXPECT_EQ(testing().hasWatchdog(), !c.expectShutdown);
        if (c.expectShutdown) {
            EXPECT_FALSE(application->timers[0]->isValid());
        }
        if (c.expectTransferTo) {
            EXPECT_EQ(harness.processes->sourcesCreated(c.expectTransferTo), sourcesBefore + 1);
        }
        // With auto-quit off, the running hosts are not even looked up. Otherwise there is one
        // lookup, also when the decision had to wait for the dialog.
        EXPECT_EQ(running->queried.size(), c.shouldTerminate ? 1u : 0u);
    }
}

TEST_F(ControllerTest, HostExitCallbackArrivesThroughTheMainQueue) {
    launch();
    // The host is attached first so that its exit concerns the engine. The test then talks to the
    // engine alone, and the controller hears of the exit through the callback it installed.
    DisplayHelperIPC::Request attach;
    attach.action = DisplayHelperIPC::Action::attachHost;
    attach.clientPid = 91;
    harness.processes->setAlive(91);
    ASSERT_TRUE(engine->handleIPC(attach).ok);
    DisplayHelperIPC::Request exiting;
    exiting.action = DisplayHelperIPC::Action::hostExiting;
    exiting.clientPid = 91;
    engine->handleIPC(exiting);
    // Quit-with-host is on by default and no other host runs: the helper shuts down.
    EXPECT_TRUE(settleUntil([&] { return logged("terminate"); }));
    EXPECT_FALSE(hasServer());
}

TEST_F(ControllerTest, QuitStopsServerAndDisplayBeforeTerminating) {
    launch();
    engine->enableManualPreset(1400, 1000);
    ASSERT_TRUE(settleUntil([&] { return engine->snapshotForMenu().hasDisplay; }));
    bool serverUpAtTerminate = true;
    bool displayUpAtTerminate = true;
    application->delegate.reset();  // observe the state terminate() finds
    // The probe takes the controller's place as delegate, so this reference is used to pass the
    // call on to it.
    auto self = controller;
    log->clear();
    // Records what is still running at the moment terminate() reaches the delegate, then hands
    // over to the controller. Checking after the quit would not show whether things were stopped
    // before or during termination.
    struct Probe : platform::ApplicationDelegate {
        std::function<void()> onTerminate;
        void applicationDidFinishLaunching() override {}
        void applicationWillTerminate() override { onTerminate(); }
    };
    auto probe = std::make_shared<Probe>();
    probe->onTerminate = [&] {
        serverUpAtTerminate = hasServer();
        displayUpAtTerminate = engine->snapshotForMenu().hasDisplay;
        self->applicationWillTerminate();
    };
    application->setDelegate(probe);
    perform(StatusMenuAction::quitHelper, platform::MenuItem{});
    EXPECT_TRUE(logged("terminate"));
    // Both are already down when terminate() arrives: the quit action stops them itself and does
    // not leave it to applicationWillTerminate.
    EXPECT_FALSE(serverUpAtTerminate);
    EXPECT_FALSE(displayUpAtTerminate);
    EXPECT_FALSE(testing().hasWatchdog());
    EXPECT_FALSE(application->timers[0]->isValid());
}

TEST_F(ControllerTest, StatusItemWithoutButtonRunsHeadless) {
    // Set before launch(), when the status item is created.
    statusBar->withButton = false;
    launch();
    EXPECT_TRUE(testing().hasStatusItem());
    EXPECT_FALSE(logged("button.setAction"));
    EXPECT_TRUE(hasServer());
    EXPECT_TRUE(testing().hasWatchdog());
    // Without a button these two calls have nothing to act on and have to return quietly. Server
    // and watchdog do not depend on the icon.
    testing().statusMenu().openStatusMenu();
    testing().statusMenu().refreshStatusIcon();
    EXPECT_FALSE(logged("button.popUpMenu"));
}

TEST_F(ControllerTest, EveryWayOutStopsTheSameThreeThings) {
    // Quit, a host exit with nobody left, and termination by the system.
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        TearDown();
        SetUp();
        launch();
        // Gives each way out a live display to remove, besides the timer and the server. Without
        // it the last check of the loop would hold from the start.
        engine->enableManualPreset(1280, 720);
        ASSERT_TRUE(settleUntil([&] { return engine->snapshotForMenu().hasDisplay; }));
        if (way == 0)
            perform(StatusMenuAction::quitHelper, platform::MenuItem{});
        else if (way == 1)
            testing().hostProcessExited(50, true);
        else
            application->terminate();
        EXPECT_TRUE(logged("terminate"));
        EXPECT_FALSE(application->timers[0]->isValid());
        EXPECT_FALSE(testing().hasWatchdog());
        EXPECT_FALSE(hasServer());
        EXPECT_FALSE(engine->snapshotForMenu().hasDisplay);
        controller->applicationWillTerminate();  // a second run finds nothing to stop
        EXPECT_FALSE(hasServer());
    }
}

using ControllerDeathTest = ControllerTest;

TEST_F(ControllerDeathTest, CallsOffTheMainThreadAbortWithTheRule) {
    // In this style the child process starts the test program again and runs this test from its
    // beginning, instead of going on from a fork. That suits code with threads, such as the
    // engine's queue.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string root = runtimeDir + "/children";
    ASSERT_TRUE(std::filesystem::create_directory(root));
    ::setenv(kRootVariable, root.c_str(), 1);
    // A destructor, so the variable is removed even if the test returns early. Later tests would
    // otherwise make their folders under a path that no longer exists.
    struct Unset {
        ~Unset() { ::unsetenv(kRootVariable); }
    } unset;
    // The launch is inside the statement, so it happens in the child only and the parent has no
    // controller. The call comes from a second thread, and join() waits there until the abort ends
    // the whole process.
    EXPECT_DEATH(
        {
            launch();
            std::thread([&] { controller->applicationWillTerminate(); }).join();
        },
        "main thread only");
    // The menu and the uninstall flow are reachable without going through the controller's
    // delegate calls, so each is tested for the same rule.
    EXPECT_DEATH(
        {
            launch();
            std::thread([&] { testing().statusMenu().openStatusMenu(); }).join();
        },
        "main thread only");
    EXPECT_DEATH(
        {
            launch();
            std::thread([&] { testing().uninstall().presentUninstallFlow(false); }).join();
        },
        "main thread only");
}

// ---------------------------------------------------------------------------------------
// Status icon and menu

TEST_F(ControllerTest, PresetFromTheMenuShowsInTheIcon) {
    launch();
    auto menu = openMenu();
    ASSERT_TRUE(menu);
    EXPECT_TRUE(statusBar->button->highlighted);
    EXPECT_EQ(statusBar->button->location.y, 22);
    EXPECT_FALSE(statusBar->button->positioningItem);
    EXPECT_EQ(menu->delegate().get(), &testing().statusMenu());
    // Refers to an item of the menu held above, so it stays usable after the menu has been closed.
    const auto& preset =
        itemTitled(*menu, "Enable Virtual Display · 1400×1000 (Tablet/Fold HiDPI)");
    EXPECT_EQ(preset.tag, 0);
    // The fake menu does not close by itself. The close call is what takes the highlight off the
    // button again.
    testing().statusMenu().menuDidClose(*menu);
    EXPECT_FALSE(statusBar->button->highlighted);
    preset.action(preset);
    ASSERT_TRUE(settleUntil(
        [&] { return statusBar->button->toolTip == "Active: 1400×1000 HiDPI (Standalone)"; }));
    EXPECT_EQ(statusBar->button->image->symbolName, "display.2");
    EXPECT_FALSE(statusBar->button->appearsDisabled);
    auto again = openMenu();
    EXPECT_NE(again, menu);  // built afresh
    // The check mark is worked out when the menu is built, so the earlier menu would not show the
    // preset that has been enabled since.
    EXPECT_TRUE(
        itemTitled(*again, "Enable Virtual Display · 1400×1000 (Tablet/Fold HiDPI)").checked);
}

// A session whose desktop has not answered: hosts and the menu are refused as on a system
// without virtual displays, nothing claims a display, and once the desktop answers the
// menu says so and displays are made there.
TEST_F(ControllerTest, UntilADesktopAnswersNothingClaimsADisplay) {
    // Atomic because the backend may ask from another thread while the test changes it.
    std::atomic<bool> answers{false};
    // An empty answer means not yet, and the backend asks again after the interval. The callback
    // uses the engine as it is at that time, and launch() has set it well before an answer is
    // allowed.
    auto pending = PendingDisplayBackend::create(
        [&]() -> std::optional<ChosenDisplayBackend> {
            if (!answers)
                return std::nullopt;
            return ChosenDisplayBackend{harness.sim, harness.sim, "late"};
        },
        std::chrono::milliseconds(1), [this](const ChosenDisplayBackend&) {
            engine->supportChangedAsync();
        });
    // One object fills both backend roles, so support and display creation change over together.
    // It has to be in place before launch() makes the engine.
    backend = DisplayBackend{pending, pending, harness.waiter};
    launch();
    EXPECT_EQ(statusBar->button->toolTip, "Virtual display unavailable on this macOS");
    EXPECT_TRUE(statusBar->button->appearsDisabled);

    using DisplayHelperIPC::Action;
    DisplayHelperIPC::Request status;
    status.action = Action::status;
    EXPECT_FALSE(engine->handleIPC(status).ok);
    DisplayHelperIPC::Request ensure;
    ensure.action = Action::ensureDisplay;
    ensure.clientPid = 0;  // no host to watch
    ensure.leaseId = "L";
    // The same request is sent again at the end. Here it is turned down without a lease or a
    // display id, so the client has nothing it could take for a display.
    const auto refused = engine->handleIPC(ensure);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "unsupported_macos_runtime");
    EXPECT_FALSE(refused.activeDisplayID);
    EXPECT_FALSE(refused.leaseId);
    EXPECT_FALSE(refused.capture);

    // Takes the menu's way to the same refusal. It has no reply to look at, so the error has to be
    // awaited in the engine's last error.
    perform(StatusMenuAction::selectPreset, itemWith(1));
    ASSERT_TRUE(settleUntil(
        [&] { return engine->snapshotForMenu().lastError == "unsupported_macos_runtime"; }));
    EXPECT_FALSE(engine->snapshotForMenu().hasDisplay);
    // The status, and the engine's last error as the notice line below it.
    EXPECT_EQ(statusBar->button->toolTip,
              "Virtual display unavailable on this macOS\nNotice: unsupported_macos_runtime");
    // Asks the simulation itself, so a display that was made but not reported would be noticed
    // too.
    EXPECT_EQ(harness.sim->virtualDisplayCount(), 0u);

    answers = true;
    // Only the beginning is compared, because the notice from the refused preset may still follow
    // on a second line.
    ASSERT_TRUE(settleUntil([&] {
        return statusBar->button->toolTip.starts_with("Status: Ready (Waiting or select preset)");
    }));
    EXPECT_TRUE(engine->handleIPC(status).ok);
    const auto ensured = engine->handleIPC(ensure);
    EXPECT_TRUE(ensured.ok) << ensured.toJSON();
    EXPECT_TRUE(ensured.activeDisplayID) << ensured.toJSON();
    // Exactly one: the preset and the request refused earlier are not carried out late, once the
    // desktop has answered.
    EXPECT_EQ(harness.sim->virtualDisplayCount(), 1u);
    // The chooser refers to a local variable of this test, so the asking has to end before the
    // test returns.
    pending->stop();
}

TEST_F(ControllerTest, MissingSymbolImageStillSetsTooltipAndLook) {
    statusBar->imagesAvailable = false;
    launch();
    // The button was given an image value, but an empty one. A missing symbol must not keep the
    // tooltip and the disabled look from being set.
    EXPECT_TRUE(statusBar->button->imageSet);
    EXPECT_FALSE(statusBar->button->image);
    EXPECT_TRUE(statusBar->button->appearsDisabled);
    EXPECT_EQ(statusBar->button->toolTip, "Status: Ready (Waiting or select preset)");
}

TEST_F(ControllerTest, PresetAndArrangementActionsIgnoreBadItems) {
    launch();
    // Tags outside the preset list are ignored. Tag 3 works further down, so 4 is the first one
    // past the end.
    perform(StatusMenuAction::selectPreset, itemWith(4));
    perform(StatusMenuAction::selectPreset, itemWith(-1));
    // The arrangement name is matched exactly: "Top" does not count as "top", and an item without
    // a string changes nothing either.
    perform(StatusMenuAction::selectArrangement, itemWith(0, std::string("Top")));
    perform(StatusMenuAction::selectArrangement, itemWith(0));
    settle();
    auto snapshot = engine->snapshotForMenu();
    EXPECT_FALSE(snapshot.hasDisplay);
    EXPECT_EQ(snapshot.arrangement, DisplayArrangement::right);
    perform(StatusMenuAction::selectArrangement, itemWith(3, std::string("top")));
    perform(StatusMenuAction::selectPreset, itemWith(3));
    ASSERT_TRUE(settleUntil([&] { return engine->snapshotForMenu().hasDisplay; }));
    snapshot = engine->snapshotForMenu();
    EXPECT_EQ(snapshot.arrangement, DisplayArrangement::top);
    // Tag 3 stands for the 1280×592 preset, which shows that the tag picked the right entry and
    // not just any.
    EXPECT_EQ(snapshot.logicalWidth, 1280);
    EXPECT_EQ(snapshot.logicalHeight, 592);
    perform(StatusMenuAction::disableDisplay, itemWith(0));
    ASSERT_TRUE(settleUntil([&] { return !engine->snapshotForMenu().hasDisplay; }));
}

TEST_F(ControllerTest, LaunchAtLoginToggle) {
    // The failure is given to both login calls, so the expected error also depends on the
    // controller reporting the result of the call it really made.
    struct Case {
        LoginItemStatus status;
        std::optional<std::string> failure;
        const char* expectedCall;
        std::optional<std::string> expectedError;
    };
    const Case cases[] = {
        {LoginItemStatus::enabled, std::nullopt, "login.unregister", std::nullopt},
        {LoginItemStatus::notRegistered, std::nullopt, "login.register", std::nullopt},
        {LoginItemStatus::requiresApproval, std::nullopt, "login.register", std::nullopt},
        {LoginItemStatus::notFound, std::nullopt, "login.register", std::nullopt},
        {LoginItemStatus::notRegistered, std::string("Could not write"), "login.register",
         std::string("Could not write")},
        {LoginItemStatus::enabled, std::string("Busy"), "login.unregister", std::string("Busy")},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        launch();
        // Put there so that a success has something to clear: the cases without a failure expect
        // no error at the end, not this one.
        engine->setLastError(std::string("earlier notice"));
        // Changed after launch, so the toggle has to read the status when it is used and cannot
        // rely on what start-up saw.
        loginItem->currentStatus = c.status;
        loginItem->registerError = c.failure;
        loginItem->unregisterError = c.failure;
        log->clear();
        perform(StatusMenuAction::toggleLaunchAtLogin, itemWith(0));
        settle();
        std::vector<std::string> loginCalls;
        for (const auto& e : *log) {
            if (e.starts_with("login."))
                loginCalls.push_back(e);
        }
        EXPECT_EQ(loginCalls, std::vector<std::string>{c.expectedCall});
        EXPECT_EQ(engine->snapshotForMenu().lastError, c.expectedError);
    }
}

TEST_F(ControllerTest, QuitWithHostToggleAndDisplaySettings) {
    launch();
    // Read instead of assumed, so the test holds whichever way the setting starts.
    const bool before = engine->snapshotForMenu().quitWithQuelna;
    perform(StatusMenuAction::toggleQuitWithQuelna, itemWith(0));
    settle();
    EXPECT_EQ(engine->snapshotForMenu().quitWithQuelna, !before);
    perform(StatusMenuAction::openSystemDisplaySettings, itemWith(0));
    EXPECT_TRUE(logged("openURL:x-apple.systempreferences:com.apple.preference.displays"));
    settle();
    EXPECT_EQ(engine->snapshotForMenu().lastError, std::nullopt);

    // Nothing installed that could open them: the menu says so.
    workspace->opens = false;
    perform(StatusMenuAction::openSystemDisplaySettings, itemWith(0));
    settle();
    EXPECT_EQ(engine->snapshotForMenu().lastError,
              "Could not open the display settings: no settings program is installed");
    // Changed without a new launch: the language is looked up when a message is made, so the next
    // notice already comes in Chinese.
    locale->languages = {};
    perform(StatusMenuAction::openSystemDisplaySettings, itemWith(0));
    settle();
    EXPECT_EQ(engine->snapshotForMenu().lastError, "无法打开显示器设置：未安装可用的设置程序");
}

TEST_F(ControllerTest, WithoutLoginServiceTheMenuHasNoLoginItem) {
    // Set before launch(). With no login service the item is left out of the menu, not shown
    // disabled.
    loginItem->available = false;
    launch();
    auto menu = openMenu();
    for (const auto& item : menu->items())
        EXPECT_NE(item.title, "Launch at Login");
}

// ---------------------------------------------------------------------------------------
// Uninstall

class UninstallTest : public ControllerTest {
  protected:
    // Virtual, so the rounds that tests start by hand also get these additions. They describe a
    // home with leftovers from use, a registration tool that can be run and an enabled login item.
    void SetUp() override {
        ControllerTest::SetUp();
        // Cleanup removes those of its known places that exist. A path not listed here produces no
        // "remove:" entry.
        files->existing = {"/home/me/Library/Preferences/me.vorlend.app.quelna.vd.plist",
                           "/home/me/Library/Caches/me.vorlend.app.quelna.vd",
                           "/home/me/.cache/me.vorlend.app.quelna.vd"};
        files->systemBases = {"/home/me/.cache", "/home/me/.local/state"};
        files->executables = {tasks->toolPath};
        loginItem->currentStatus = LoginItemStatus::enabled;
    }
    // The log is cleared after launch, so it holds the uninstall alone. The flow runs to its end
    // inside perform(), which means conditions have to be set before this is called.
    void uninstallFromMenu() {
        launch();
        confirmNextAlert();
        log->clear();
        perform(StatusMenuAction::uninstallHelper, itemWith(0));
    }
    std::vector<std::string> taskLines() const {
        std::vector<std::string> lines;
        for (const auto& e : *log) {
            if (e.starts_with("task:"))
                lines.push_back(e);
        }
        return lines;
    }
};

TEST_F(UninstallTest, TrashedWithoutLoginErrorEndsSilently) {
    uninstallFromMenu();
    // The order matters: settings are cleared while the bundle is still in place, the registration
    // tool first drops the old path and then learns the one in the trash, and terminate comes
    // last.
    const std::vector<std::string> expected = {
        "activate",
        "alert:Uninstall Quelna Virtual Display?",
        "login.unregister",
        "defaults.removePersistentDomain:me.vorlend.app.quelna.vd",
        "defaults.synchronize",
        "remove:/home/me/Library/Preferences/me.vorlend.app.quelna.vd.plist",
        "remove:/home/me/Library/Caches/me.vorlend.app.quelna.vd",
        "remove:/home/me/.cache/me.vorlend.app.quelna.vd",
        "trash:/home/me/Applications/Q.app",
        "task:/opt/tools/qvd-lsregister -u /home/me/Applications/Q.app >null",
        "task:/opt/tools/qvd-lsregister -f /home/me/.local/share/Trash/files/Q.app >null",
        "terminate",
    };
    EXPECT_EQ(*log, expected);
    EXPECT_FALSE(testing().uninstall().isDialogOpen());
    EXPECT_FALSE(testing().hasWatchdog());
    EXPECT_FALSE(hasServer());
    // Just the confirmation. A move that worked, with no login error to mention, needs no second
    // dialog.
    EXPECT_EQ(alerts->shown.size(), 1u);
}

TEST_F(UninstallTest, DisplayAndServerAreGoneBeforeTheLoginItemIsTouched) {
    launch();
    engine->enableManualPreset(1440, 900);
    ASSERT_TRUE(settleUntil([&] { return engine->snapshotForMenu().hasDisplay; }));
    // Filled in from inside the unregister call. After the flow both would be gone in any case,
    // which would say nothing about the order.
    bool displayGone = false;
    bool serverGone = false;
    loginItem->onUnregister = [&] {
        displayGone = !engine->snapshotForMenu().hasDisplay;
        serverGone = !hasServer();
    };
    confirmNextAlert();
    perform(StatusMenuAction::uninstallHelper, itemWith(0));
    EXPECT_TRUE(displayGone);
    EXPECT_TRUE(serverGone);
    EXPECT_FALSE(application->timers[0]->isValid());
}

TEST_F(UninstallTest, TrashedWithLoginErrorShowsOneNotice) {
    loginItem->unregisterError = "The operation couldn’t be completed.";
    uninstallFromMenu();
    EXPECT_EQ(alertTitles(),
              (std::vector<std::string>{"Uninstall Quelna Virtual Display?", "Moved to Trash"}));
    EXPECT_NE(
        alerts->shown[1].informativeText.find("reported: The operation couldn’t be completed."),
        std::string::npos);
    EXPECT_EQ(log->back(), "terminate");
    // The app did move, so there is nothing to show the user at the old place.
    EXPECT_FALSE(logged("reveal:/home/me/Applications/Q.app"));
}

TEST_F(UninstallTest, TrashWithoutResultingPathRunsOnlyTheUnregistration) {
    // Without a path in the trash there is nothing to register anew, so the "-f" run is left out
    // and the "-u" run for the old place remains.
    for (std::optional<std::string> result :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        TearDown();
        SetUp();
        files->trashResult = result;
        uninstallFromMenu();
        EXPECT_EQ(taskLines(),
                  std::vector<std::string>{
                      "task:/opt/tools/qvd-lsregister -u /home/me/Applications/Q.app >null"});
        EXPECT_TRUE(logged("terminate"));
    }
}

TEST_F(UninstallTest, RegistrationToolMissingFailingOrHanging) {
    // With no tool to run, no task is started, and the uninstall goes on as if that step did not
    // exist.
    files->executables.clear();
    uninstallFromMenu();
    EXPECT_TRUE(taskLines().empty());
    EXPECT_TRUE(logged("terminate"));

    TearDown();
    SetUp();
    tasks->launchFails = true;
    uninstallFromMenu();
    EXPECT_EQ(taskLines().size(), 2u);  // each run tried, failures ignored
    EXPECT_TRUE(logged("terminate"));

    TearDown();
    SetUp();
    tasks->hangs = true;
    uninstallFromMenu();
    // One for each of the two runs. A tool that hangs is ended after the time limit, and the
    // second run is still tried.
    EXPECT_EQ(count("task.terminate"), 2);
    EXPECT_TRUE(logged("terminate"));
}

TEST_F(UninstallTest, BundleThatMayNotBeTrashedIsRevealed) {
    // This place is outside the home folder, so the bundle is shown to the user instead of being
    // moved.
    bundle->path = "/opt/Q.app";
    loginItem->currentStatus = LoginItemStatus::notFound;
    uninstallFromMenu();
    EXPECT_FALSE(logged("login.unregister"));
    EXPECT_FALSE(logged("trash:/opt/Q.app"));
    ASSERT_EQ(alerts->shown.size(), 2u);
    EXPECT_EQ(alerts->shown[1].messageText, "Settings & Login Item Cleared");
    EXPECT_EQ(alerts->shown[1].informativeText,
              "The virtual display has been stopped and this component's login item and "
              "preferences have been "
              "removed.\n\nThe app is running from a read-only disk image or protected path "
              "(/opt/Q.app) "
              "and cannot be trashed automatically.");
    // The dialog blocks until it is answered, so the app has to be revealed before it opens.
    EXPECT_LT(indexOf("reveal:/opt/Q.app"), indexOf("alert:Settings & Login Item Cleared"));
    EXPECT_EQ(log->back(), "terminate");
    EXPECT_TRUE(taskLines().empty());
}

TEST_F(UninstallTest, APackagedProgramIsLeftToThePackageManager) {
    // The path is a plain program file, not an app bundle. Login item and caches are cleaned as
    // usual, but the file is neither moved nor revealed, and the text refers to the package
    // manager.
    for (const auto& [languages, text] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"en"},
              "The virtual display has been stopped and this component's login item and "
              "preferences have been removed.\n\nThe program itself (/usr/bin/quelna-vd) is not "
              "a portable app and stays where it is; remove it with the package manager that "
              "installed it."},
             {{"zh-CN"},
              "已停止虚拟显示器并清理本组件的登录项与配置文件。\n\n程序本身（/usr/bin/quelna-vd）"
              "不是便携式应用，已保留原处；请用安装它的软件包管理器将其卸载。"}}) {
        TearDown();
        SetUp();
        locale->languages = languages;
        bundle->path = "/usr/bin/quelna-vd";
        uninstallFromMenu();
        EXPECT_TRUE(logged("login.unregister"));
        EXPECT_TRUE(logged("remove:/home/me/Library/Caches/me.vorlend.app.quelna.vd"));
        EXPECT_FALSE(logged("trash:/usr/bin/quelna-vd"));
        EXPECT_FALSE(logged("reveal:/usr/bin/quelna-vd"));
        ASSERT_EQ(alerts->shown.size(), 2u);
        EXPECT_EQ(alerts->shown[1].informativeText, text);
        EXPECT_EQ(log->back(), "terminate");
    }
}

TEST_F(UninstallTest, ALinkedHomeStillHoldsTheBundle) {
    // $HOME is a link; the bundle path comes resolved, as /proc/self/exe gives it.
    files->home = "/home/me";
    bundle->path = "/data/realhome/Applications/Q.app";
    // As plain text the bundle path does not begin with "/home/me". Once the home resolves to
    // "/data/realhome", the bundle lies below it and may be moved to the trash.
    files->resolved = {{"/home/me", "/data/realhome"},
                       {"/data/realhome/Applications/Q.app", "/data/realhome/Applications/Q.app"}};
    uninstallFromMenu();
    EXPECT_TRUE(logged("trash:/data/realhome/Applications/Q.app"));
    EXPECT_EQ(alerts->shown.size(), 1u);
}

TEST_F(UninstallTest, TheInstanceServingThePortEndsBeforeAnythingIsRemoved) {
    // Makes the port layer name the given process as the holder of the port. SetUp replaces the
    // services, so this is needed again in each round, and before launch() copies them.
    auto serving = [&](int32_t pid) {
        auto forwarding = std::make_shared<ForwardingMachPorts>(ipc.ports);
        forwarding->holder = pid;
        ipc.ports = forwarding;
    };
    serving(600);
    // The four entries are this process, one that has terminated, the holder of the port and a
    // live instance that does not hold it. Only 600 is both live and the holder.
    running->byIdentifier[helperId] = {{ownPid, false}, {555, true}, {600, false}, {700, false}};
    // Checked at the moment of unregistering, which shows that the other instance was asked to end
    // before the first thing was removed.
    loginItem->onUnregister = [&] { EXPECT_EQ(running->terminated.size(), 1u); };
    uninstallFromMenu();
    EXPECT_EQ(running->terminated, std::vector<int32_t>{600}) << "not 700, of another session";
    EXPECT_TRUE(logged("trash:/home/me/Applications/Q.app"));

    // A holder that is no signed instance of this application is left alone.
    TearDown();
    SetUp();
    // Process 800 holds the port but is not in the list of instances, so it is not ended.
    serving(800);
    running->byIdentifier[helperId] = {{ownPid, false}, {600, false}};
    uninstallFromMenu();
    EXPECT_TRUE(running->terminated.empty());

    // One that does not end is waited for a bounded time; the uninstall goes on.
    TearDown();
    SetUp();
    serving(600);
    running->byIdentifier[helperId] = {{ownPid, false}, {600, false}};
    // Keeps 600 in the list after it was told to end, so the controller has to wait out its time
    // limit. The request is sent once and not repeated.
    running->staying = {600};
    launch();
    confirmNextAlert();
    perform(StatusMenuAction::uninstallHelper, itemWith(0));
    EXPECT_EQ(running->terminated, std::vector<int32_t>{600});
    EXPECT_TRUE(logged("terminate"));
}

TEST_F(UninstallTest, FailedMoveExplainsWithOrWithoutDescription) {
    for (std::string description : {std::string("Permission denied"), std::string()}) {
        TearDown();
        SetUp();
        files->trashError = description;
        // Both the move and the unregistration fail, so the dialog has to hold both explanations,
        // the move first.
        loginItem->unregisterError = "E";
        uninstallFromMenu();
        ASSERT_EQ(alerts->shown.size(), 2u);
        // The system's description goes into the sentence in brackets, for example " (Permission
        // denied)".
        const std::string reason = description.empty() ? "" : " (" + description + ")";
        EXPECT_EQ(alerts->shown[1].informativeText,
                  "The virtual display has been stopped and this component's login item and "
                  "preferences have been "
                  "removed.\n\nCould not move the app to the Trash automatically" +
                      reason +
                      ". Finder has selected the app — press ⌘⌫ after closing this "
                      "dialog.\n\nNote: Unregistering "
                      "Launch at Login reported: E. Check System Settings → General → Login Items "
                      "& Extensions if "
                      "needed.");
        EXPECT_TRUE(logged("reveal:/home/me/Applications/Q.app"));
        // The app is still at its old place, so its registration is left as it was.
        EXPECT_TRUE(taskLines().empty());
        EXPECT_EQ(log->back(), "terminate");
    }
}

TEST_F(UninstallTest, CleanupGoesOnPastFailedRemovals) {
    // The first of the existing paths fails here, so the later removals show that the cleanup
    // carries on past an error.
    files->failingRemovals = {"/home/me/Library/Preferences/me.vorlend.app.quelna.vd.plist"};
    uninstallFromMenu();
    EXPECT_TRUE(logged("remove:/home/me/Library/Caches/me.vorlend.app.quelna.vd"));
    EXPECT_FALSE(
        logged("remove:/home/me/Library/HTTPStorages/me.vorlend.app.quelna.vd"));  // not there
    EXPECT_TRUE(logged("terminate"));
}

TEST_F(UninstallTest, BundleIdentifierOfTheBundleWins) {
    // The settings domain and the cache folder follow the identifier found in the bundle, not the
    // helper's usual one.
    bundle->identifier = "x.y.z";
    files->existing.insert("/home/me/Library/Caches/x.y.z");
    uninstallFromMenu();
    EXPECT_TRUE(logged("defaults.removePersistentDomain:x.y.z"));
    EXPECT_TRUE(logged("remove:/home/me/Library/Caches/x.y.z"));
}

TEST_F(UninstallTest, LoginItemStatusDecidesTheUnregistration) {
    for (auto status : {LoginItemStatus::notRegistered, LoginItemStatus::enabled,
                        LoginItemStatus::requiresApproval, LoginItemStatus::notFound}) {
        TearDown();
        SetUp();
        loginItem->currentStatus = status;
        uninstallFromMenu();
        // An item waiting for approval is registered and therefore has to be removed too. The menu
        // toggle treats the same state differently and registers it again.
        EXPECT_EQ(logged("login.unregister"), status == LoginItemStatus::enabled ||
                                                  status == LoginItemStatus::requiresApproval);
    }
}

TEST_F(UninstallTest, WithoutLoginServiceNoLoginParagraph) {
    loginItem->available = false;
    loginItem->unregisterError = "E";
    // The failed move forces the second dialog, which is where a note about the login item would
    // appear if there were one.
    files->trashError = "D";
    uninstallFromMenu();
    EXPECT_FALSE(logged("login.unregister"));
    ASSERT_EQ(alerts->shown.size(), 2u);
    EXPECT_EQ(alerts->shown[1].informativeText.find("Note:"), std::string::npos);
}

TEST_F(UninstallTest, CancelFromTheMenuKeepsRunningAndCanAskAgain) {
    launch();
    cancelNextAlert();
    perform(StatusMenuAction::uninstallHelper, itemWith(0));
    EXPECT_FALSE(logged("terminate"));
    // The open mark has to be taken back on Cancel. If it stayed set, the next request would
    // merely activate the window and ask nothing.
    EXPECT_FALSE(testing().uninstall().isDialogOpen());
    EXPECT_TRUE(hasServer());
    cancelNextAlert();
    perform(StatusMenuAction::uninstallHelper, itemWith(0));
    EXPECT_EQ(alerts->shown.size(), 2u);
}

TEST_F(UninstallTest, SecondRequestWhileOpenOnlyActivates) {
    launch();
    cancelNextAlert();
    log->clear();
    // Runs while the confirmation is on screen, inside the perform() call below, so both events
    // reach a flow that is already open.
    alerts->whileOpen = [&] {
        EXPECT_TRUE(testing().uninstall().isDialogOpen());
        testing().uninstall().presentUninstallFlow(false);  // e.g. the host asks over IPC
        testing().hostProcessExited(50, true);              // and a host exit waits
        EXPECT_TRUE(running->queried.empty()) << "no host-exit decision while open";
    };
    perform(StatusMenuAction::uninstallHelper, itemWith(0));
    EXPECT_EQ(alerts->shown.size(), 1u);
    // One activation from opening the dialog and one from the second request, which brings the
    // open dialog to the front instead of showing another.
    EXPECT_EQ(count("activate"), 2);
    // After the Cancel the exit is handled: no other host runs, so the helper quits.
    EXPECT_TRUE(logged("terminate"));
}

TEST_F(UninstallTest, HostRequestArrivesThroughTheEngine) {
    launch();
    cancelNextAlert();
    DisplayHelperIPC::Request request;
    request.action = DisplayHelperIPC::Action::requestUninstall;
    // The reply says that the request was taken, not how it ended: it is ok although the user
    // cancels.
    EXPECT_TRUE(engine->handleIPC(request).ok);
    EXPECT_TRUE(settleUntil([&] { return alerts->shown.size() == 1; }));
    EXPECT_FALSE(logged("terminate"));
}

TEST_F(UninstallTest, CommandLineWithAnotherInstance) {
    // The answer is what the instance serving the port says to the request. Only an accepted
    // request leaves the dialog to that instance; a refusal or silence makes this process ask for
    // itself.
    struct Case {
        const char* name;
        std::optional<DisplayHelperIPC::Response> answer;
        bool expectDialog;
    };
    DisplayHelperIPC::Response accepted;
    accepted.ok = true;
    DisplayHelperIPC::Response refused;
    refused.error = "unauthorized_client";
    const Case cases[] = {
        {"accepted", accepted, false},
        {"refused", refused, true},
        {"no answer", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // This process and the terminated 555 do not count as other instances. The live 600 is the
        // reason for sending a request at all.
        running->byIdentifier[helperId] = {{ownPid, false}, {555, true}, {600, false}};
        serviceAnswer = c.answer;
        launch({"/opt/bin/quelna-vd", "--uninstall"});
        ASSERT_TRUE(settleUntil([&] { return logged("terminate"); }));
        EXPECT_EQ(uninstallRequestsSent, 1);
        // No answer is queued for the dialog, so it counts as cancelled, and the process ends in
        // all three cases.
        EXPECT_EQ(alerts->shown.size(), c.expectDialog ? 1u : 0u);
        EXPECT_FALSE(testing().hasStatusItem());
    }
}

TEST_F(UninstallTest, CommandLineWithOnlyItselfOrTerminatedOnesAsksDirectly) {
    // Leaves no live instance besides this one, so there is nobody to send the request to.
    running->byIdentifier[helperId] = {{ownPid, false}, {555, true}};
    // Queued before launch(), because with the switch given the dialog already opens during
    // start-up.
    confirmNextAlert();
    launch({"/opt/bin/quelna-vd", "--uninstall"});
    EXPECT_EQ(uninstallRequestsSent, 0);
    EXPECT_EQ(alertTitles().front(), "Uninstall Quelna Virtual Display?");
    EXPECT_TRUE(logged("trash:/home/me/Applications/Q.app"));
    EXPECT_TRUE(logged("terminate"));
}

TEST_F(UninstallTest, ChineseDialogsWhenNoLanguageIsPreferred) {
    locale->languages = {};
    files->trashError = "";
    uninstallFromMenu();
    // The second title belongs to the dialog for an app that could not be moved, so both dialogs
    // of the flow are seen in Chinese.
    EXPECT_EQ(alertTitles(),
              (std::vector<std::string>{"卸载奎纳虚拟显示器？", "已完成设置与登录项清理"}));
}

}  // namespace
