#include "main/VirtualDisplayController.h"

#include <algorithm>
#include <cctype>

#include "ipc/DisplayHelperClient.h"
#include "main/DisplayHelperUninstallPolicy.h"
#include "main/UninstallTexts.h"

namespace {

// The URL has a scheme and something after it.
bool isValidURL(const std::string& url) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == url.size())
        return false;
    for (size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        const bool ok =
            std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        if (!ok || (i == 0 && !std::isalpha(static_cast<unsigned char>(c))))
            return false;
    }
    return url.find_first_of(" \t\r\n") == std::string::npos;
}

}  // namespace

std::shared_ptr<VirtualDisplayController> VirtualDisplayController::create(
    Environment environment) {
    return std::make_shared<VirtualDisplayController>(Passkey{}, std::move(environment));
}

VirtualDisplayController::VirtualDisplayController(Passkey, Environment environment)
    : presets(DisplayPreset::standardPresets()),
      engine(environment.makeEngine()),
      ipcTransport(std::make_shared<IPCTransportHolder>()),
      env_(std::move(environment)) {
    mainQueue_ = env_.mainQueue ? env_.mainQueue : platform::DispatchQueue::main();
    backgroundQueue_ = env_.backgroundQueue;
    if (!env_.requestUninstallFromService) {
        const std::string portName = env_.portName;
        env_.requestUninstallFromService = [ipc = env_.ipc, portName] {
            DisplayHelperClient client(ipc, portName, uninstallRequestSendTimeout,
                                       uninstallRequestReceiveTimeout);
            return client.requestUninstall();
        };
    }
}

VirtualDisplayController::~VirtualDisplayController() {
    stopIPCServer();
}

UILanguage VirtualDisplayController::language() {
    return Localization::languageFor(env_.locale ? env_.locale->preferredLanguages()
                                                 : std::vector<std::string>{});
}

std::string VirtualDisplayController::bundleIdentifier() {
    if (auto id = env_.bundle->bundleIdentifier(); id && !id->empty())
        return *id;
    return std::string(DisplayHelperIPC::companionBundleIdentifier);
}

void VirtualDisplayController::postToMain(std::function<void(VirtualDisplayController&)> work) {
    std::weak_ptr<VirtualDisplayController> weak = weak_from_this();
    mainQueue_->async([weak, work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    });
}

// ---------------------------------------------------------------------------------------
// Start-up and lifecycle

void VirtualDisplayController::applicationDidFinishLaunching() {
    auto& app = *env_.application;
    app.disableAutomaticTermination(automaticTerminationReason);
    app.disableSuddenTermination();
    app.setActivationPolicy(platform::ActivationPolicy::accessory);

    std::weak_ptr<VirtualDisplayController> weak = weak_from_this();
    engine->setOnStateChanged([weak] {
        if (auto self = weak.lock())
            self->postToMain([](VirtualDisplayController& c) { c.refreshStatusIcon(); });
    });
    engine->setOnHostProcessExited([weak](int32_t pid, bool shouldTerminate) {
        if (auto self = weak.lock()) {
            self->postToMain([pid, shouldTerminate](VirtualDisplayController& c) {
                c.handleHostProcessExited(pid, shouldTerminate);
            });
        }
    });
    engine->setOnUninstallRequested([weak] {
        if (auto self = weak.lock()) {
            self->postToMain([](VirtualDisplayController& c) { c.presentUninstallFlow(false); });
        }
    });

    if (std::find(env_.arguments.begin(), env_.arguments.end(), uninstallSwitch) !=
        env_.arguments.end()) {
        handleCLIUninstallRequest();
        return;
    }

    statusItem = env_.statusBar->statusItemWithLength(platform::variableStatusItemLength);
    refreshStatusIcon();
    if (auto button = statusItem ? statusItem->button() : nullptr) {
        button->setAction([weak] {
            if (auto self = weak.lock())
                self->openStatusMenu();
        });
    }
    startIPCServer();
    installWatchdog();
}

void VirtualDisplayController::startIPCServer() {
    const std::string message = StatusMenuModel::ipcPortBoundMessage(language());
    std::shared_ptr<VirtualDisplayEngine> served = engine;
    auto server = std::make_unique<DisplayHelperPortServer>(
        env_.ipc, env_.portName, true,
        [served](DisplayHelperIPC::Request request) { return served->handleIPC(request); });
    if (server->start()) {
        std::lock_guard lock(ipcTransport->lock);
        ipcTransport->server = std::move(server);
        return;
    }
    engine->setLastError(message);
}

void VirtualDisplayController::stopIPCServer() {
    std::unique_ptr<DisplayHelperPortServer> server;
    {
        std::lock_guard lock(ipcTransport->lock);
        server = std::move(ipcTransport->server);
    }
    if (server)
        server->stop();
}

void VirtualDisplayController::installWatchdog() {
    std::weak_ptr<VirtualDisplayController> weak = weak_from_this();
    watchdogTimer = env_.application->scheduledTimer(watchdogInterval, true, [weak] {
        if (auto self = weak.lock())
            self->engine->checkLeaseLivenessAsync();
    });
}

void VirtualDisplayController::handleHostProcessExited(int32_t pid, bool shouldTerminate) {
    if (!shouldTerminate || isUninstallDialogOpen)
        return;
    for (const auto& app :
         env_.runningApplications->runningApplicationsWithBundleIdentifier(hostBundleIdentifier)) {
        if (app.processIdentifier != pid && !app.isTerminated) {
            engine->transferAttachedHost(app.processIdentifier);
            return;
        }
    }
    if (watchdogTimer)
        watchdogTimer->invalidate();
    watchdogTimer.reset();
    stopIPCServer();
    engine->destroySync();
    env_.application->terminate();
}

void VirtualDisplayController::quitHelper(const platform::MenuItem&) {
    stopIPCServer();
    engine->destroySync();
    env_.application->terminate();
}

void VirtualDisplayController::applicationWillTerminate() {
    if (watchdogTimer)
        watchdogTimer->invalidate();
    watchdogTimer.reset();
    stopIPCServer();
    engine->destroySync();
}

// ---------------------------------------------------------------------------------------
// Status icon and menu

StatusMenuFacts VirtualDisplayController::menuFacts(const EngineMenuSnapshot& snapshot) {
    StatusMenuFacts facts;
    facts.hasDisplay = snapshot.hasDisplay;
    facts.isManualMode = snapshot.isManualMode;
    facts.logicalWidth = snapshot.logicalWidth;
    facts.logicalHeight = snapshot.logicalHeight;
    facts.lastError = snapshot.lastError;
    facts.arrangement = snapshot.arrangement;
    facts.quitWithQuelna = snapshot.quitWithQuelna;
    facts.helperVersion = engine->helperVersion;
    facts.virtualDisplaysSupported = engine->isSupportedOnCurrentSystem();
    facts.loginItemServiceAvailable = env_.loginItem && env_.loginItem->isAvailable();
    facts.loginItemStatus = facts.loginItemServiceAvailable
                                ? env_.loginItem->status()
                                : platform::LoginItemStatus::notRegistered;
    facts.language = language();
    return facts;
}

std::string VirtualDisplayController::statusSummaryText(const EngineMenuSnapshot& snapshot) {
    StatusMenuFacts facts;
    facts.hasDisplay = snapshot.hasDisplay;
    facts.isManualMode = snapshot.isManualMode;
    facts.logicalWidth = snapshot.logicalWidth;
    facts.logicalHeight = snapshot.logicalHeight;
    facts.virtualDisplaysSupported = engine->isSupportedOnCurrentSystem();
    facts.language = language();
    return StatusMenuModel::statusSummaryText(facts);
}

void VirtualDisplayController::refreshStatusIcon() {
    auto button = statusItem ? statusItem->button() : nullptr;
    if (!button)
        return;
    const EngineMenuSnapshot snapshot = engine->snapshotForMenu();
    const std::string symbol = snapshot.hasDisplay ? StatusMenuModel::symbolWithDisplay
                                                   : StatusMenuModel::symbolWithoutDisplay;
    auto image = env_.statusBar->imageWithSystemSymbolName(
        symbol, StatusMenuModel::accessibilityDescription(language()));
    if (image)
        image->isTemplate = true;
    button->setImage(image);
    button->setAppearsDisabled(!snapshot.hasDisplay);
    button->setToolTip(statusSummaryText(snapshot));
}

std::vector<StatusMenuItem> VirtualDisplayController::currentMenuItems() {
    return StatusMenuModel::menuItems(menuFacts(engine->snapshotForMenu()), presets);
}

platform::MenuItem VirtualDisplayController::platformItem(const StatusMenuItem& description) {
    if (description.isSeparator)
        return platform::MenuItem::separatorItem();
    platform::MenuItem item;
    item.title = description.title;
    item.keyEquivalent = description.keyEquivalent;
    item.tag = description.tag;
    item.enabled = description.enabled;
    item.checked = description.checked;
    item.toolTip = description.toolTip;
    item.representedObject = description.representedObject;
    if (description.action != StatusMenuAction::none) {
        std::weak_ptr<VirtualDisplayController> weak = weak_from_this();
        const StatusMenuAction action = description.action;
        item.action = [weak, action](const platform::MenuItem& chosen) {
            if (auto self = weak.lock())
                self->perform(action, chosen);
        };
    }
    if (description.hasSubmenu) {
        item.submenu = std::make_shared<platform::Menu>();
        for (const auto& sub : description.submenu)
            item.submenu->addItem(platformItem(sub));
    }
    return item;
}

void VirtualDisplayController::openStatusMenu() {
    auto button = statusItem ? statusItem->button() : nullptr;
    if (!button)
        return;
    auto menu = std::make_shared<platform::Menu>();
    for (const auto& description : currentMenuItems())
        menu->addItem(platformItem(description));
    menu->setDelegate(weak_from_this());
    button->highlight(true);
    button->popUpMenu(menu, std::nullopt, platform::Point{0, button->bounds().height});
}

void VirtualDisplayController::menuDidClose(platform::Menu&) {
    if (auto button = statusItem ? statusItem->button() : nullptr)
        button->highlight(false);
}

void VirtualDisplayController::perform(StatusMenuAction action, const platform::MenuItem& item) {
    switch (action) {
        case StatusMenuAction::none:
            return;
        case StatusMenuAction::selectPreset:
            return selectPreset(item);
        case StatusMenuAction::selectArrangement:
            return selectArrangement(item);
        case StatusMenuAction::disableDisplay:
            return disableDisplayAction(item);
        case StatusMenuAction::toggleLaunchAtLogin:
            return toggleLaunchAtLogin(item);
        case StatusMenuAction::toggleQuitWithQuelna:
            return toggleQuitWithQuelna(item);
        case StatusMenuAction::openSystemDisplaySettings:
            return openSystemDisplaySettings(item);
        case StatusMenuAction::uninstallHelper:
            return uninstallHelperAction(item);
        case StatusMenuAction::quitHelper:
            return quitHelper(item);
    }
}

void VirtualDisplayController::selectPreset(const platform::MenuItem& item) {
    if (item.tag < 0 || static_cast<size_t>(item.tag) >= presets.size())
        return;
    const DisplayPreset& preset = presets[static_cast<size_t>(item.tag)];
    engine->enableManualPreset(preset.logicalWidth, preset.logicalHeight);
}

void VirtualDisplayController::selectArrangement(const platform::MenuItem& item) {
    if (!item.representedObject)
        return;
    if (auto arrangement =
            DisplayGeometryCalculator::arrangementFromRawValue(*item.representedObject)) {
        engine->updateArrangement(*arrangement);
    }
}

void VirtualDisplayController::disableDisplayAction(const platform::MenuItem&) {
    engine->disableAsync();
}

void VirtualDisplayController::toggleLaunchAtLogin(const platform::MenuItem&) {
    std::string error;
    const bool ok = env_.loginItem->status() == platform::LoginItemStatus::enabled
                        ? env_.loginItem->unregisterAndReturnError(error)
                        : env_.loginItem->registerAndReturnError(error);
    engine->setLastError(ok ? std::nullopt : std::optional<std::string>(error));
}

void VirtualDisplayController::toggleQuitWithQuelna(const platform::MenuItem&) {
    engine->setQuitWithQuelna(!engine->snapshotForMenu().quitWithQuelna);
}

void VirtualDisplayController::openSystemDisplaySettings(const platform::MenuItem&) {
    const std::string url = platform::displaysSettingsURL;
    if (isValidURL(url))
        env_.workspace->openURL(url);
}

void VirtualDisplayController::uninstallHelperAction(const platform::MenuItem&) {
    presentUninstallFlow(false);
}

// ---------------------------------------------------------------------------------------
// Uninstall

void VirtualDisplayController::handleCLIUninstallRequest() {
    const int32_t self = env_.processIdentifier;
    const std::string identifier = bundleIdentifier();
    bool another = false;
    for (const auto& app :
         env_.runningApplications->runningApplicationsWithBundleIdentifier(identifier)) {
        if (app.processIdentifier != self && !app.isTerminated) {
            another = true;
            break;
        }
    }
    if (!another) {
        presentUninstallFlow(true);
        return;
    }
    if (!backgroundQueue_) {
        backgroundQueue_ =
            platform::DispatchQueue::createSerial("me.vorlend.app.quelna.vd.uninstall-request");
    }
    std::weak_ptr<VirtualDisplayController> weak = weak_from_this();
    auto request = env_.requestUninstallFromService;
    auto mainQueue = mainQueue_;
    backgroundQueue_->async([weak, request, mainQueue] {
        std::optional<DisplayHelperIPC::Response> response = request();
        mainQueue->async([weak, response] {
            auto controller = weak.lock();
            if (!controller)
                return;
            if (response && response->ok) {
                controller->env_.application->terminate();
            } else {
                controller->presentUninstallFlow(true);
            }
        });
    });
}

void VirtualDisplayController::presentUninstallFlow(bool terminateOnCancel) {
    if (isUninstallDialogOpen) {
        env_.application->activateIgnoringOtherApps(true);
        return;
    }
    isUninstallDialogOpen = true;
    env_.application->activateIgnoringOtherApps(true);
    const long answer = env_.alerts->runModal(UninstallTexts::confirmation(language()));
    if (answer == platform::alertFirstButtonReturn) {
        performCleanUninstall();
    } else if (terminateOnCancel) {
        env_.application->terminate();
    }
    isUninstallDialogOpen = false;
}

void VirtualDisplayController::performCleanUninstall() {
    if (watchdogTimer)
        watchdogTimer->invalidate();
    watchdogTimer.reset();
    stopIPCServer();
    engine->destroySync();

    std::optional<std::string> loginItemError;
    if (env_.loginItem && env_.loginItem->isAvailable()) {
        const auto status = env_.loginItem->status();
        if (status == platform::LoginItemStatus::enabled ||
            status == platform::LoginItemStatus::requiresApproval) {
            std::string error;
            if (!env_.loginItem->unregisterAndReturnError(error))
                loginItemError = error;
        }
    }

    const std::string identifier = bundleIdentifier();
    env_.userDefaults->removePersistentDomainForName(identifier);
    env_.userDefaults->synchronize();

    auto& files = *env_.fileManager;
    const std::string home = files.homeDirectory();
    std::vector<std::string> paths = DisplayHelperUninstallPolicy::cleanupPaths(identifier, home);
    for (auto& path : files.systemCleanupPaths(identifier))
        paths.push_back(std::move(path));
    for (const std::string& path : paths) {
        std::string ignored;
        if (files.fileExistsAtPath(path))
            files.removeItemAtPath(path, ignored);
    }

    const std::string bundlePath = env_.bundle->bundlePath();
    const bool mayTrash = DisplayHelperUninstallPolicy::canTrashBundle(bundlePath, home);
    std::string trashError;
    if (mayTrash) {
        std::optional<std::string> trashedPath;
        if (files.trashItemAtPath(bundlePath, trashedPath, trashError)) {
            unregisterFromLaunchServices(bundlePath, trashedPath);
            if (loginItemError)
                env_.alerts->runModal(
                    UninstallTexts::movedToTrashNotice(language(), *loginItemError));
            env_.application->terminate();
            return;
        }
    }

    env_.workspace->activateFileViewerSelectingURLs({bundlePath});
    UninstallTexts::ClearedFacts facts;
    facts.mayTrash = mayTrash;
    facts.bundlePath = bundlePath;
    facts.trashErrorDescription = trashError;
    facts.loginItemError = loginItemError;
    env_.alerts->runModal(UninstallTexts::clearedNotice(language(), facts));
    env_.application->terminate();
}

void VirtualDisplayController::unregisterFromLaunchServices(
    const std::string& oldPath, const std::optional<std::string>& trashedPath) {
    if (!env_.fileManager->isExecutableFileAtPath(env_.tasks->registrationToolPath()))
        return;
    runLsregister({"-u", oldPath});
    if (trashedPath && !trashedPath->empty())
        runLsregister({"-f", *trashedPath});
}

void VirtualDisplayController::runLsregister(const std::vector<std::string>& args) {
    auto task = env_.tasks->makeTask();
    task->setExecutablePath(env_.tasks->registrationToolPath());
    task->setArguments(args);
    task->setStandardOutputToNullDevice();
    task->setStandardErrorToNullDevice();
    // Shared, since the child may end after this wait has given up.
    auto finished = std::make_shared<platform::DispatchSemaphore>(0);
    task->setTerminationHandler([finished] { finished->signal(); });
    std::string ignored;
    if (!task->launchAndReturnError(ignored))
        return;
    if (!finished->wait(env_.registrationToolTimeout) && task->isRunning())
        task->terminate();
}
