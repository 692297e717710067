/*
 * Runs one uninstall from the request to the end of the process. A command-line request first goes
 * to another running instance, and the confirmation appears here only when there is none or it
 * does not accept. Once confirmed, the clean-up stops this instance's own work, ends the instance
 * holding the port, clears the login item, preferences and files, and only then tries to move the
 * bundle to the Trash. Problems along the way are collected rather than stopping the sequence, and
 * the closing notice reports some of them.
 */
#include "main/UninstallFlow.h"

#include <algorithm>

#include "ipc/DisplayHelperClient.h"
#include "main/DisplayHelperUninstallPolicy.h"
#include "main/MainThread.h"
#include "main/UninstallTexts.h"
#include "platform/Check.h"

std::shared_ptr<UninstallFlow> UninstallFlow::create(Environment environment) {
    return std::make_shared<UninstallFlow>(Passkey{}, std::move(environment));
}

UninstallFlow::UninstallFlow(Passkey, Environment environment) : env_(std::move(environment)) {
    if (!env_.mainQueue)
        env_.mainQueue = platform::DispatchQueue::main();
    // The default request captures copies of the IPC services and port name instead of this
    // object, so it can still run on the background queue after the flow is gone.
    if (!env_.requestUninstallFromService) {
        const std::string portName = env_.portName;
        env_.requestUninstallFromService = [ipc = env_.ipc, portName] {
            DisplayHelperClient client(ipc, portName, requestSendTimeout, requestReceiveTimeout);
            return client.requestUninstall();
        };
    }
}

void UninstallFlow::assertOnMainThread() const {
    QVD_CHECK(MainThread::isCurrent(*env_.mainQueue),
              "the uninstall flow runs on the main thread only");
}

UILanguage UninstallFlow::language() const {
    return Localization::languageFor(env_.locale ? env_.locale->preferredLanguages()
                                                 : std::vector<std::string>{});
}

// The same identifier selects the running instances, the preferences domain and the files to
// delete, so a missing or empty one is replaced by the companion identifier and never passed on
// empty.
std::string UninstallFlow::bundleIdentifier() const {
    if (auto id = env_.bundle->bundleIdentifier(); id && !id->empty())
        return *id;
    return std::string(DisplayHelperIPC::companionBundleIdentifier);
}

// Leaves out this process and entries already marked as terminated. With own pid 300 and a list of
// 300, 412 and a terminated 415, the result is just 412.
std::vector<int32_t> UninstallFlow::otherInstances(const std::string& identifier) {
    std::vector<int32_t> pids;
    for (const auto& app :
         env_.runningApplications->runningApplicationsWithBundleIdentifier(identifier)) {
        if (app.processIdentifier != env_.processIdentifier && !app.isTerminated)
            pids.push_back(app.processIdentifier);
    }
    return pids;
}

void UninstallFlow::handleCLIUninstallRequest() {
    assertOnMainThread();
    if (otherInstances(bundleIdentifier()).empty()) {
        // True, because a process started only to uninstall has no reason to keep running after a
        // Cancel.
        presentUninstallFlow(true);
        return;
    }
    if (!env_.backgroundQueue) {
        env_.backgroundQueue =
            platform::DispatchQueue::createSerial("me.vorlend.app.quelna.vd.uninstall-request");
    }
    // The request can block for its send and receive timeouts, so it leaves the main thread. Only
    // a weak reference travels with it, and the flow is locked again once the answer is back on
    // the main queue.
    std::weak_ptr<UninstallFlow> weak = weak_from_this();
    auto request = env_.requestUninstallFromService;
    auto mainQueue = env_.mainQueue;
    env_.backgroundQueue->async([weak, request, mainQueue] {
        std::optional<DisplayHelperIPC::Response> response = request();
        mainQueue->async([weak, response] {
            auto flow = weak.lock();
            if (!flow)
                return;
            // An accepted request means the other instance takes over the uninstall, so this
            // process just ends. No reply and a refusal are treated alike: the confirmation is
            // shown here.
            if (response && response->ok) {
                flow->env_.application->terminate();
            } else {
                flow->presentUninstallFlow(true);
            }
        });
    });
}

void UninstallFlow::presentUninstallFlow(bool terminateOnCancel) {
    assertOnMainThread();
    // The modal loop can let a menu action or a host's request in while the dialog is up. Such a
    // second call only brings the application forward, and its terminateOnCancel is dropped: the
    // first call's value decides.
    if (isUninstallDialogOpen_) {
        env_.application->activateIgnoringOtherApps(true);
        return;
    }
    isUninstallDialogOpen_ = true;
    env_.application->activateIgnoringOtherApps(true);
    const long answer = env_.alerts->runModal(UninstallTexts::confirmation(language()));
    if (answer == platform::alertFirstButtonReturn) {
        performCleanUninstall();
    } else if (terminateOnCancel) {
        env_.application->terminate();
    }
    // Cleared before dialogClosed runs, because the controller's handler checks isDialogOpen and
    // would otherwise put off the host's exit once more.
    isUninstallDialogOpen_ = false;
    if (env_.dialogClosed)
        env_.dialogClosed();
}

// The instance serving the port would keep its display up and write its preferences back on
// the next toggle, from a program in the Trash. It is asked to end as the system would end it
// (display removed, service stopped), and the uninstall waits a bounded time for it. Only that
// one: instances of other sessions serve other users of the name.
void UninstallFlow::endOtherInstances(const std::string& identifier) {
    // Zero stands for no known holder, which is also the result when there is no port service.
    // This process is skipped as well, since it ends itself later.
    const int32_t holder = env_.ipc.ports ? env_.ipc.ports->serviceHolder(env_.portName) : 0;
    if (holder <= 0 || holder == env_.processIdentifier)
        return;
    // Looks the process up afresh on each call, so the same test first confirms that the holder is
    // an instance of this application and then tells when it has gone.
    auto running = [&] {
        const std::vector<int32_t> others = otherInstances(identifier);
        return std::find(others.begin(), others.end(), holder) != others.end();
    };
    if (!running())
        return;  // not a signed instance of this application
    env_.runningApplications->terminateApplication(holder);
    // Nothing signals this semaphore, so each wait is simply a pause of one poll interval. With
    // the defaults of 0.05 s and 5.0 s the loop gives up after about a hundred pauses, and the
    // uninstall goes on even if the holder is still running.
    platform::DispatchSemaphore pause(0);
    double waited = 0;
    while (running() && waited < env_.otherInstancesTimeout) {
        (void)pause.wait(env_.otherInstancesPollInterval);
        waited += env_.otherInstancesPollInterval;
    }
}

// Returns a text only when unregistering was tried and failed. No service, nothing registered and
// success all give nullopt, so the notices mention the login item only on a failure.
std::optional<std::string> UninstallFlow::unregisterLoginItem() {
    if (!env_.loginItem || !env_.loginItem->isAvailable())
        return std::nullopt;
    const auto status = env_.loginItem->status();
    // An item still waiting for the user's approval is registered too, so it has to be removed
    // like an enabled one.
    if (status != platform::LoginItemStatus::enabled &&
        status != platform::LoginItemStatus::requiresApproval) {
        return std::nullopt;
    }
    std::string error;
    if (!env_.loginItem->unregisterAndReturnError(error))
        return error;
    return std::nullopt;
}

void UninstallFlow::removeUserFiles(const std::string& identifier, const std::string& home) {
    auto& files = *env_.fileManager;
    std::vector<std::string> paths = DisplayHelperUninstallPolicy::cleanupPaths(identifier, home);
    for (auto& path : files.systemCleanupPaths(identifier))
        paths.push_back(std::move(path));
    // Each path is handled on its own: an absent one is skipped, and a failed removal does not
    // keep the remaining paths from being tried.
    for (const std::string& path : paths) {
        std::string ignored;
        if (files.fileExistsAtPath(path))
            files.removeItemAtPath(path, ignored);
    }
}

void UninstallFlow::performCleanUninstall() {
    // Comes first so that this instance's server and display are down before its preferences and
    // files are removed; a request served in between could write them again.
    if (env_.shutDown)
        env_.shutDown();
    const std::string identifier = bundleIdentifier();
    endOtherInstances(identifier);

    const std::optional<std::string> loginItemError = unregisterLoginItem();

    env_.userDefaults->removePersistentDomainForName(identifier);
    env_.userDefaults->synchronize();

    auto& files = *env_.fileManager;
    const std::string home = files.homeDirectory();
    removeUserFiles(identifier, home);

    const std::string bundlePath = env_.bundle->bundlePath();
    const bool isBundle = DisplayHelperUninstallPolicy::isBundlePath(bundlePath);
    // The path rules receive the bundle and home paths both as reported and as resolved, so a link
    // in either can be taken into account. A program that is no bundle is never moved.
    const bool mayTrash = isBundle && DisplayHelperUninstallPolicy::canTrashBundle(
                                          {bundlePath, files.resolvedPath(bundlePath)},
                                          {home, files.resolvedPath(home)});
    // Stays empty when no move is tried, so a text here comes from a failed attempt.
    std::string trashError;
    if (mayTrash) {
        std::optional<std::string> trashedPath;
        if (files.trashItemAtPath(bundlePath, trashedPath, trashError)) {
            unregisterFromLaunchServices(bundlePath, trashedPath);
            // A move without login item trouble ends silently; the notice exists only to pass on
            // that error. The return keeps the cleared notice below from following it.
            if (loginItemError)
                env_.alerts->runModal(
                    UninstallTexts::movedToTrashNotice(language(), *loginItemError));
            env_.application->terminate();
            return;
        }
    }

    // A packaged program is the package manager's to remove; nothing to point at.
    if (isBundle)
        env_.workspace->activateFileViewerSelectingURLs({bundlePath});
    UninstallTexts::ClearedFacts facts;
    facts.isBundle = isBundle;
    facts.mayTrash = mayTrash;
    facts.bundlePath = bundlePath;
    facts.trashErrorDescription = trashError;
    facts.loginItemError = loginItemError;
    env_.alerts->runModal(UninstallTexts::clearedNotice(language(), facts));
    env_.application->terminate();
}

// The bundle has already moved, so its old path is dropped with -u and, when the new location is
// known, that one is registered with -f. Without an executable tool the step is skipped, and the
// uninstall does not depend on it.
void UninstallFlow::unregisterFromLaunchServices(const std::string& oldPath,
                                                 const std::optional<std::string>& trashedPath) {
    if (!env_.fileManager->isExecutableFileAtPath(env_.tasks->registrationToolPath()))
        return;
    runLsregister({"-u", oldPath});
    if (trashedPath && !trashedPath->empty())
        runLsregister({"-f", *trashedPath});
}

void UninstallFlow::runLsregister(const std::vector<std::string>& args) {
    auto task = env_.tasks->makeTask();
    task->setExecutablePath(env_.tasks->registrationToolPath());
    task->setArguments(args);
    task->setStandardOutputToNullDevice();
    task->setStandardErrorToNullDevice();
    // Shared, since the child may end after this wait has given up.
    auto finished = std::make_shared<platform::DispatchSemaphore>(0);
    // Set before the launch, so that even a child that ends at once signals the semaphore. The
    // signal is kept until the wait below picks it up.
    task->setTerminationHandler([finished] { finished->signal(); });
    std::string ignored;
    if (!task->launchAndReturnError(ignored))
        return;
    // This wait blocks the main thread, hence the limit. A child still running after it is told to
    // terminate, and its end is not awaited.
    if (!finished->wait(env_.registrationToolTimeout) && task->isRunning())
        task->terminate();
}
