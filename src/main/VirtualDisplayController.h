#pragma once

// The application delegate and status-menu delegate: starts the helper in order, owns the
// engine, the status item, the watchdog and the port server, handles the engine's
// callbacks, builds the status menu, and runs the uninstall. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/EngineMenuSnapshot.h"
#include "engine/VirtualDisplayEngine.h"
#include "ipc/DisplayHelperIPC.h"
#include "ipc/IpcServices.h"
#include "main/DisplayPreset.h"
#include "main/IPCTransportHolder.h"
#include "main/Localization.h"
#include "main/StatusMenuItem.h"
#include "main/StatusMenuModel.h"
#include "platform/AlertPanel.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/FileManager.h"
#include "platform/Locale.h"
#include "platform/LoginItemService.h"
#include "platform/Menu.h"
#include "platform/RunningApplications.h"
#include "platform/StatusBar.h"
#include "platform/Task.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"
#include "platform/Workspace.h"

class VirtualDisplayController : public platform::ApplicationDelegate,
                                 public platform::MenuDelegate,
                                 public std::enable_shared_from_this<VirtualDisplayController> {
  public:
    static constexpr double watchdogInterval = 2.0;
    static constexpr const char* automaticTerminationReason = "Quelna Virtual Display Companion";
    static constexpr const char* hostBundleIdentifier = "me.vorlend.app.quelna";
    static constexpr const char* uninstallSwitch = "--uninstall";
    static constexpr double registrationToolTimeout = 1.5;
    static constexpr double uninstallRequestSendTimeout = 0.5;
    static constexpr double uninstallRequestReceiveTimeout = 2.0;

    struct Environment {
        // Makes the one engine, when the controller is made.
        std::function<std::shared_ptr<VirtualDisplayEngine>()> makeEngine;
        std::shared_ptr<platform::Application> application;
        std::shared_ptr<platform::StatusBar> statusBar;
        std::shared_ptr<platform::AlertPanel> alerts;
        std::shared_ptr<platform::Locale> locale;
        std::shared_ptr<platform::RunningApplications> runningApplications;
        std::shared_ptr<platform::LoginItemService> loginItem;
        std::shared_ptr<platform::Workspace> workspace;
        std::shared_ptr<platform::FileManager> fileManager;
        std::shared_ptr<platform::Bundle> bundle;
        std::shared_ptr<platform::UserDefaults> userDefaults;
        std::shared_ptr<platform::TaskFactory> tasks;
        // What the port server and the uninstall request run on.
        IpcServices ipc;
        // The process's command line (program path first) and id.
        std::vector<std::string> arguments;
        int32_t processIdentifier = 0;
        std::string portName = std::string(DisplayHelperIPC::defaultPortName);
        // Sends requestUninstall to whichever process serves the port; none when no reply
        // came or it was not accepted. Default: a DisplayHelperClient with 0.5 s / 2.0 s.
        std::function<std::optional<DisplayHelperIPC::Response>()> requestUninstallFromService;
        // Where that request runs; a serial queue of its own when null.
        std::shared_ptr<platform::DispatchQueue> backgroundQueue;
        // Where the engine callbacks' work is posted; the main queue when null.
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        double registrationToolTimeout = VirtualDisplayController::registrationToolTimeout;
    };

    static std::shared_ptr<VirtualDisplayController> create(Environment environment);
    ~VirtualDisplayController() override;

    // Fields, in order.
    const std::vector<DisplayPreset> presets;
    const std::shared_ptr<VirtualDisplayEngine> engine;
    std::shared_ptr<platform::StatusItem> statusItem;
    std::shared_ptr<platform::Timer> watchdogTimer;
    const std::shared_ptr<IPCTransportHolder> ipcTransport;
    bool isUninstallDialogOpen = false;

    // Application delegate.
    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;

    void startIPCServer();
    void stopIPCServer();
    void installWatchdog();
    void handleHostProcessExited(int32_t pid, bool shouldTerminate);

    // Status icon and menu.
    void refreshStatusIcon();
    std::string statusSummaryText(const EngineMenuSnapshot& snapshot);
    void openStatusMenu();
    void menuDidClose(platform::Menu& menu) override;
    // The items the next opening would show.
    std::vector<StatusMenuItem> currentMenuItems();

    // Menu actions; each gets the chosen item.
    void selectPreset(const platform::MenuItem& item);
    void selectArrangement(const platform::MenuItem& item);
    void disableDisplayAction(const platform::MenuItem& item);
    void toggleLaunchAtLogin(const platform::MenuItem& item);
    void toggleQuitWithQuelna(const platform::MenuItem& item);
    void openSystemDisplaySettings(const platform::MenuItem& item);
    void uninstallHelperAction(const platform::MenuItem& item);
    void quitHelper(const platform::MenuItem& item);

    // Uninstall.
    void handleCLIUninstallRequest();
    void presentUninstallFlow(bool terminateOnCancel);
    void performCleanUninstall();
    void unregisterFromLaunchServices(const std::string& oldPath,
                                      const std::optional<std::string>& trashedPath);
    void runLsregister(const std::vector<std::string>& args);

    struct Passkey {};
    VirtualDisplayController(Passkey, Environment environment);

  private:
    UILanguage language();
    std::string bundleIdentifier();
    StatusMenuFacts menuFacts(const EngineMenuSnapshot& snapshot);
    platform::MenuItem platformItem(const StatusMenuItem& item);
    void perform(StatusMenuAction action, const platform::MenuItem& item);
    void postToMain(std::function<void(VirtualDisplayController&)> work);

    Environment env_;
    std::shared_ptr<platform::DispatchQueue> mainQueue_;
    std::shared_ptr<platform::DispatchQueue> backgroundQueue_;
};
