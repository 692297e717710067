#pragma once

// The application delegate: starts the helper in order, owns the engine, the watchdog and
// the port server, handles the engine's callbacks, and ends everything through one shutdown
// sequence. The status menu (StatusMenuPresenter) and the uninstall (UninstallFlow) are its
// parts. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/VirtualDisplayEngine.h"
#include "ipc/DisplayHelperIPC.h"
#include "ipc/IpcServices.h"
#include "main/IPCTransportHolder.h"
#include "main/StatusMenuPresenter.h"
#include "main/UninstallFlow.h"
#include "platform/AlertPanel.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/FileManager.h"
#include "platform/Locale.h"
#include "platform/LoginItemService.h"
#include "platform/RunningApplications.h"
#include "platform/StatusBar.h"
#include "platform/Task.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"
#include "platform/Workspace.h"

class VirtualDisplayController : public platform::ApplicationDelegate,
                                 public std::enable_shared_from_this<VirtualDisplayController> {
  public:
    static constexpr double watchdogInterval = 2.0;
    static constexpr const char* automaticTerminationReason = "Quelna Virtual Display Companion";
    static constexpr const char* hostBundleIdentifier = "me.vorlend.app.quelna";
    static constexpr const char* uninstallSwitch = "--uninstall";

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
        double registrationToolTimeout = UninstallFlow::registrationToolTimeout;
        double otherInstancesTimeout = UninstallFlow::otherInstancesTimeout;
        // Set, to the folder looked in (empty: none known), when no trust anchor was found:
        // no host can then be admitted.
        std::optional<std::string> missingTrustAnchors;
        // Hears each start-up problem once, in one line; standard error when null.
        std::function<void(const std::string&)> reportProblem;
    };

    static std::shared_ptr<VirtualDisplayController> create(Environment environment);
    ~VirtualDisplayController() override;

    // Application delegate.
    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;

    // What tests may look at and do besides the delegate calls; see below.
    class Testing;

    struct Passkey {};
    VirtualDisplayController(Passkey, Environment environment);

  private:
    void assertOnMainThread() const;
    void assignEngineCallbacks();
    void postToMain(std::function<void(VirtualDisplayController&)> work);
    void startIPCServer();
    void reportMissingTrustAnchors();
    void report(const std::string& problem) const;
    void stopIPCServer();
    void installWatchdog();
    void handleHostProcessExited(int32_t pid, bool shouldTerminate);
    void handleDeferredHostExit();
    void quitHelper();
    // The one orderly shutdown: the watchdog, the port server, then the display. Every
    // way out runs it; a second run finds nothing left to stop.
    void shutDown();

    Environment env_;
    std::shared_ptr<platform::DispatchQueue> mainQueue_;
    const std::shared_ptr<VirtualDisplayEngine> engine_;
    const std::shared_ptr<IPCTransportHolder> ipcTransport_;
    std::shared_ptr<platform::Timer> watchdogTimer_;
    std::shared_ptr<StatusMenuPresenter> statusMenu_;
    std::shared_ptr<UninstallFlow> uninstall_;
    // A host exit that asked to quit while the uninstall dialog was open.
    std::optional<int32_t> deferredHostExit_;
};

// The controller's inner state, for tests only.
class VirtualDisplayController::Testing {
  public:
    explicit Testing(VirtualDisplayController& controller) : controller_(controller) {}

    bool isServing() const;
    bool hasWatchdog() const { return controller_.watchdogTimer_ != nullptr; }
    bool hasStatusItem() const { return controller_.statusMenu_->hasStatusItem(); }
    // The body of the engine's host-exit callback.
    void hostProcessExited(int32_t pid, bool shouldTerminate) {
        controller_.handleHostProcessExited(pid, shouldTerminate);
    }
    StatusMenuPresenter& statusMenu() { return *controller_.statusMenu_; }
    UninstallFlow& uninstall() { return *controller_.uninstall_; }

  private:
    VirtualDisplayController& controller_;
};
