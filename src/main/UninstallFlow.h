#pragma once

// The uninstall: the confirmation (from the menu, a host's request or the command line),
// the clean-up it confirms, and the notices after. A confirmed uninstall always ends the
// process. Main thread only, except the command line's request to a running instance,
// which runs on a queue of its own and comes back to the main queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/DisplayHelperIPC.h"
#include "ipc/IpcServices.h"
#include "main/Localization.h"
#include "platform/AlertPanel.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/FileManager.h"
#include "platform/Locale.h"
#include "platform/LoginItemService.h"
#include "platform/RunningApplications.h"
#include "platform/Task.h"
#include "platform/UserDefaults.h"
#include "platform/Workspace.h"

class UninstallFlow : public std::enable_shared_from_this<UninstallFlow> {
  public:
    static constexpr double registrationToolTimeout = 1.5;
    static constexpr double requestSendTimeout = 0.5;
    static constexpr double requestReceiveTimeout = 2.0;
    static constexpr double otherInstancesTimeout = 5.0;

    struct Environment {
        std::shared_ptr<platform::Application> application;
        std::shared_ptr<platform::AlertPanel> alerts;
        std::shared_ptr<platform::Locale> locale;
        std::shared_ptr<platform::RunningApplications> runningApplications;
        std::shared_ptr<platform::LoginItemService> loginItem;
        std::shared_ptr<platform::Workspace> workspace;
        std::shared_ptr<platform::FileManager> fileManager;
        std::shared_ptr<platform::Bundle> bundle;
        std::shared_ptr<platform::UserDefaults> userDefaults;
        std::shared_ptr<platform::TaskFactory> tasks;
        int32_t processIdentifier = 0;
        // What the default request runs on.
        IpcServices ipc;
        std::string portName = std::string(DisplayHelperIPC::defaultPortName);
        // Sends requestUninstall to whichever process serves the port; none when no reply
        // came or it was not accepted. Default: a DisplayHelperClient with 0.5 s / 2.0 s.
        std::function<std::optional<DisplayHelperIPC::Response>()> requestUninstallFromService;
        // Where that request runs; a serial queue of its own when null.
        std::shared_ptr<platform::DispatchQueue> backgroundQueue;
        // Where its answer comes back; the main queue when null.
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        double registrationToolTimeout = UninstallFlow::registrationToolTimeout;
        // Stops the watchdog, the port server and the display, before anything is removed.
        std::function<void()> shutDown;
        // Called each time the confirmation closes without an uninstall.
        std::function<void()> dialogClosed;
        // How long the uninstall waits for other running instances to end, and how often it
        // looks.
        double otherInstancesTimeout = UninstallFlow::otherInstancesTimeout;
        double otherInstancesPollInterval = 0.05;
    };

    static std::shared_ptr<UninstallFlow> create(Environment environment);

    // "--uninstall": hands the request to a running instance, else confirms here.
    void handleCLIUninstallRequest();
    // The confirmation; never a second one while it is open.
    void presentUninstallFlow(bool terminateOnCancel);
    bool isDialogOpen() const { return isUninstallDialogOpen_; }

    struct Passkey {};
    UninstallFlow(Passkey, Environment environment);

  private:
    void assertOnMainThread() const;
    UILanguage language() const;
    std::string bundleIdentifier() const;
    void performCleanUninstall();
    std::vector<int32_t> otherInstances(const std::string& identifier);
    void endOtherInstances(const std::string& identifier);
    std::optional<std::string> unregisterLoginItem();
    void removeUserFiles(const std::string& identifier, const std::string& home);
    void unregisterFromLaunchServices(const std::string& oldPath,
                                      const std::optional<std::string>& trashedPath);
    void runLsregister(const std::vector<std::string>& args);

    Environment env_;
    bool isUninstallDialogOpen_ = false;
};
