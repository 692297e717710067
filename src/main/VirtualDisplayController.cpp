#include "main/VirtualDisplayController.h"

#include <algorithm>
#include <cstdio>

#include "main/MainThread.h"
#include "main/StatusMenuModel.h"
#include "platform/Check.h"

std::shared_ptr<VirtualDisplayController> VirtualDisplayController::create(
    Environment environment) {
    auto controller = std::make_shared<VirtualDisplayController>(Passkey{}, std::move(environment));
    std::weak_ptr<VirtualDisplayController> weak = controller;
    auto& env = controller->env_;

    StatusMenuPresenter::Environment menu;
    menu.engine = controller->engine_;
    menu.statusBar = env.statusBar;
    menu.locale = env.locale;
    menu.loginItem = env.loginItem;
    menu.workspace = env.workspace;
    menu.mainQueue = controller->mainQueue_;
    menu.showNotice = [weak](platform::Alert alert) {
        if (auto self = weak.lock()) {
            self->postToMain([alert = std::move(alert)](VirtualDisplayController& c) {
                c.env_.alerts->runModal(alert);
            });
        }
    };
    menu.uninstall = [weak] {
        if (auto self = weak.lock())
            self->uninstall_->presentUninstallFlow(false);
    };
    menu.quit = [weak] {
        if (auto self = weak.lock())
            self->quitHelper();
    };
    controller->statusMenu_ = StatusMenuPresenter::create(std::move(menu));

    UninstallFlow::Environment uninstall;
    uninstall.application = env.application;
    uninstall.alerts = env.alerts;
    uninstall.locale = env.locale;
    uninstall.runningApplications = env.runningApplications;
    uninstall.loginItem = env.loginItem;
    uninstall.workspace = env.workspace;
    uninstall.fileManager = env.fileManager;
    uninstall.bundle = env.bundle;
    uninstall.userDefaults = env.userDefaults;
    uninstall.tasks = env.tasks;
    uninstall.processIdentifier = env.processIdentifier;
    uninstall.ipc = env.ipc;
    uninstall.portName = env.portName;
    uninstall.requestUninstallFromService = env.requestUninstallFromService;
    uninstall.backgroundQueue = env.backgroundQueue;
    uninstall.mainQueue = controller->mainQueue_;
    uninstall.registrationToolTimeout = env.registrationToolTimeout;
    uninstall.otherInstancesTimeout = env.otherInstancesTimeout;
    uninstall.shutDown = [weak] {
        if (auto self = weak.lock())
            self->shutDown();
    };
    uninstall.dialogClosed = [weak] {
        if (auto self = weak.lock())
            self->handleDeferredHostExit();
    };
    controller->uninstall_ = UninstallFlow::create(std::move(uninstall));
    return controller;
}

VirtualDisplayController::VirtualDisplayController(Passkey, Environment environment)
    : env_(std::move(environment)),
      mainQueue_(env_.mainQueue ? env_.mainQueue : platform::DispatchQueue::main()),
      engine_(env_.makeEngine()),
      ipcTransport_(std::make_shared<IPCTransportHolder>()) {}

// Covers a controller released without a shutdown. After one, the holder is already empty and this
// does nothing.
VirtualDisplayController::~VirtualDisplayController() {
    stopIPCServer();
}

void VirtualDisplayController::assertOnMainThread() const {
    QVD_CHECK(MainThread::isCurrent(*mainQueue_),
              "VirtualDisplayController runs on the main thread only");
}

// Always queues, even when called on the main thread, so work never runs inside the engine
// callback that posted it. The controller is held for as long as the work runs, and the work is
// dropped if the controller has gone by then.
void VirtualDisplayController::postToMain(std::function<void(VirtualDisplayController&)> work) {
    std::weak_ptr<VirtualDisplayController> weak = weak_from_this();
    mainQueue_->async([weak, work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    });
}

// ---------------------------------------------------------------------------------------
// Start-up

void VirtualDisplayController::applicationDidFinishLaunching() {
    assertOnMainThread();
    auto& app = *env_.application;
    // Sudden termination would let the system kill the process without applicationWillTerminate,
    // and the display would not be taken down through shutDown.
    app.disableAutomaticTermination(automaticTerminationReason);
    app.disableSuddenTermination();
    app.setActivationPolicy(platform::ActivationPolicy::accessory);
    // Done before the server starts, so that the first request already finds its callbacks in
    // place.
    assignEngineCallbacks();

    // The switch counts anywhere in the arguments but must match exactly. This launch only
    // uninstalls, so it returns without a status item, server or watchdog.
    if (std::find(env_.arguments.begin(), env_.arguments.end(), uninstallSwitch) !=
        env_.arguments.end()) {
        uninstall_->handleCLIUninstallRequest();
        return;
    }

    statusMenu_->showStatusItem();
    startIPCServer();
    reportMissingTrustAnchors();
    installWatchdog();
}

void VirtualDisplayController::assignEngineCallbacks() {
    std::weak_ptr<VirtualDisplayController> weak = weak_from_this();
    engine_->setOnStateChanged([weak] {
        if (auto self = weak.lock())
            self->postToMain(
                [](VirtualDisplayController& c) { c.statusMenu_->refreshStatusIcon(); });
    });
    engine_->setOnHostProcessExited([weak](int32_t pid, bool shouldTerminate) {
        if (auto self = weak.lock()) {
            self->postToMain([pid, shouldTerminate](VirtualDisplayController& c) {
                c.handleHostProcessExited(pid, shouldTerminate);
            });
        }
    });
    engine_->setOnUninstallRequested([weak] {
        if (auto self = weak.lock()) {
            self->postToMain(
                [](VirtualDisplayController& c) { c.uninstall_->presentUninstallFlow(false); });
        }
    });
}

void VirtualDisplayController::startIPCServer() {
    const std::string message = StatusMenuModel::ipcPortBoundMessage(Localization::languageFor(
        env_.locale ? env_.locale->preferredLanguages() : std::vector<std::string>{}));
    // The server's handler holds the engine and not the controller, so a request being served
    // cannot prolong the controller's life.
    std::shared_ptr<VirtualDisplayEngine> served = engine_;
    auto server = std::make_unique<DisplayHelperPortServer>(
        env_.ipc, env_.portName, true,
        [served](DisplayHelperIPC::Request request) { return served->handleIPC(request); });
    // The server goes into the shared holder only after it has started; a non-null holder
    // therefore means that it is serving. A server that failed is destroyed on return, and the
    // application keeps running with the error set on the engine.
    if (server->start()) {
        platform::MutexLock lock(ipcTransport_->lock);
        ipcTransport_->server = std::move(server);
        return;
    }
    // The notice stays the one text for every failure; the cause is told once beside it.
    const std::string why = server->startFailureReason();
    report("IPC service " + env_.portName +
           " not started: " + (why.empty() ? std::string("the port layer gave no cause") : why) +
           "; hosts cannot reach this instance");
    engine_->setLastError(message);
}

void VirtualDisplayController::reportMissingTrustAnchors() {
    // Needs startIPCServer to have run. Without a server the engine already carries the port
    // error, which this message would replace although it is the more pressing one.
    if (!env_.missingTrustAnchors || !Testing(*this).isServing())
        return;
    const std::string& dir = *env_.missingTrustAnchors;
    // The directory is named only when known: "/opt/a" gives "no trust anchors found in /opt/a
    // (set ...", and an empty one goes straight to the bracket.
    report("no trust anchors found" + (dir.empty() ? std::string() : " in " + dir) +
           " (set QVD_TRUST_ANCHORS, or keep share/quelna-vd/anchors beside bin/); every host is "
           "refused as unauthorized_client");
    engine_->setLastError(StatusMenuModel::missingTrustAnchorsMessage(
        Localization::languageFor(env_.locale ? env_.locale->preferredLanguages()
                                              : std::vector<std::string>{}),
        dir));
}

void VirtualDisplayController::report(const std::string& problem) const {
    if (env_.reportProblem) {
        env_.reportProblem(problem);
        return;
    }
    std::fprintf(stderr, "quelna-vd: %s\n", problem.c_str());
}

// Takes the server out under the lock and stops it after releasing it, so that isServing or
// another stop never waits for the shutdown of the port. A second call finds a null pointer and
// does nothing.
void VirtualDisplayController::stopIPCServer() {
    std::unique_ptr<DisplayHelperPortServer> server;
    {
        platform::MutexLock lock(ipcTransport_->lock);
        server = std::move(ipcTransport_->server);
    }
    if (server)
        server->stop();
}

// The timer repeats until shutDown invalidates it. Each tick only asks the engine to check the
// lease; if that finds the host gone, the news comes back through the host-exit callback.
void VirtualDisplayController::installWatchdog() {
    std::weak_ptr<VirtualDisplayController> weak = weak_from_this();
    watchdogTimer_ = env_.application->scheduledTimer(watchdogInterval, true, [weak] {
        if (auto self = weak.lock())
            self->engine_->checkLeaseLivenessAsync();
    });
}

// ---------------------------------------------------------------------------------------
// Host exit and the ways out

void VirtualDisplayController::handleHostProcessExited(int32_t pid, bool shouldTerminate) {
    assertOnMainThread();
    // The engine has decided that this exit does not end the helper, so there is nothing to do.
    if (!shouldTerminate)
        return;
    if (uninstall_->isDialogOpen()) {
        // Decided when the dialog closes: after a Cancel the helper must not stay alone.
        deferredHostExit_ = pid;
        return;
    }
    for (const auto& app :
         env_.runningApplications->runningApplicationsWithBundleIdentifier(hostBundleIdentifier)) {
        // The exited process may still be listed, so its pid is excluded. If host 410 exits while
        // 512 is running, the engine is attached to 512 and the helper stays; if only 410 is
        // listed, the helper shuts down.
        if (app.processIdentifier != pid && !app.isTerminated) {
            engine_->transferAttachedHost(app.processIdentifier);
            return;
        }
    }
    shutDown();
    env_.application->terminate();
}

// Runs whenever the uninstall dialog has closed. After a confirmed uninstall the application is
// already terminating, so a deferred exit matters only after a Cancel.
void VirtualDisplayController::handleDeferredHostExit() {
    assertOnMainThread();
    if (!deferredHostExit_ || env_.application->isTerminating())
        return;
    const int32_t pid = *deferredHostExit_;
    // Cleared before the exit is handled again, so that a later dialog does not replay it. The
    // search for another host is then made afresh, and one started while the dialog was open can
    // still take over.
    deferredHostExit_.reset();
    handleHostProcessExited(pid, true);
}

void VirtualDisplayController::quitHelper() {
    assertOnMainThread();
    shutDown();
    env_.application->terminate();
}

void VirtualDisplayController::applicationWillTerminate() {
    assertOnMainThread();
    shutDown();
}

// Can run more than once for one exit, since quitHelper calls it and applicationWillTerminate
// calls it again. The timer and server steps then find nothing left to stop. The order matters: no
// more lease checks are started, then the port is closed to hosts, and only then does the display
// go, so that a request does not arrive while it is being removed.
void VirtualDisplayController::shutDown() {
    assertOnMainThread();
    if (watchdogTimer_)
        watchdogTimer_->invalidate();
    watchdogTimer_.reset();
    stopIPCServer();
    engine_->destroySync();
}

// Reads the holder under the lock that guards its replacement. reportMissingTrustAnchors relies on
// this as well.
bool VirtualDisplayController::Testing::isServing() const {
    platform::MutexLock lock(controller_.ipcTransport_->lock);
    return controller_.ipcTransport_->server != nullptr;
}
