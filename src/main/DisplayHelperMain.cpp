// quelna-vd: the helper program. It runs on the outputs of a running sway or on the simulated
// display system (main/DisplayBackendChoice.h), serves hosts over the local IPC port, and
// shows its status item and menu in the terminal it was started from (none without one).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/VirtualDisplayEngine.h"
#include "ipc/DisplayHelperIPC.h"
#include "main/DisplayBackendChoice.h"
#include "main/HelperCommandLine.h"
#include "main/VirtualDisplayController.h"
#include "platform/linux/EnvironmentLocale.h"
#include "platform/linux/LinuxApplication.h"
#include "platform/linux/LinuxBundle.h"
#include "platform/linux/LinuxFileManager.h"
#include "platform/linux/LinuxMachPorts.h"
#include "platform/linux/LinuxProcessMonitor.h"
#include "platform/linux/LinuxTask.h"
#include "platform/linux/LinuxWaiter.h"
#include "platform/linux/LinuxWorkspace.h"
#include "platform/linux/OpenSSLCodeSigning.h"
#include "platform/linux/ProcRunningApplications.h"
#include "platform/linux/TerminalAlertPanel.h"
#include "platform/linux/TerminalSession.h"
#include "platform/linux/TerminalStatusBar.h"
#include "platform/linux/TrustAnchors.h"
#include "platform/linux/XdgAutostartLoginItem.h"
#include "platform/linux/XdgPreferenceStore.h"
#include "platform/linux/XdgUserDefaults.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const HelperCommandLine::Outcome commandLine = HelperCommandLine::parse(arguments);
    switch (commandLine.action) {
    case HelperCommandLine::Action::help:
        std::fputs(HelperCommandLine::helpText().c_str(), stdout);
        return 0;
    case HelperCommandLine::Action::version:
        std::fputs(HelperCommandLine::versionText().c_str(), stdout);
        return 0;
    case HelperCommandLine::Action::usageError:
        std::fprintf(stderr, "quelna-vd: %s\n", commandLine.message.c_str());
        return HelperCommandLine::kUsageExitStatus;
    case HelperCommandLine::Action::run:
        break;
    }

    // First, before any thread exists, so every thread keeps these signals blocked.
    platform::TerminalSession::prepareJobControl();
    auto application = std::make_shared<platform::LinuxApplication>();

    auto waiter = std::make_shared<platform::LinuxWaiter>();
    std::string backendError;
    auto backend = chooseDisplayBackend(
        [](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            return value ? std::optional<std::string>(value) : std::nullopt;
        },
        waiter, &backendError);
    if (!backend) {
        std::fprintf(stderr, "quelna-vd: %s\n", backendError.c_str());
        return 2;
    }
    std::fprintf(stderr, "quelna-vd: display backend: %s\n", backend->description.c_str());

    const std::string identifier(DisplayHelperIPC::companionBundleIdentifier);
    const std::string executable = platform::LinuxBundle::runningExecutablePath();
    auto preferences = platform::XdgPreferenceStore::forBundleIdentifier(identifier);
    auto terminal = platform::TerminalSession::create();
    const IpcServices ipc{std::make_shared<platform::LinuxMachPorts>(),
                          std::make_shared<platform::OpenSSLCodeSigning>()};

    VirtualDisplayController::Environment env;
    env.makeEngine = [services = backend->services, runtime = backend->runtime, waiter,
                      preferences] {
        VirtualDisplayEngine::Environment engineEnv;
        engineEnv.backend = DisplayBackend{services, runtime, waiter};
        engineEnv.clock = waiter;
        engineEnv.processMonitor = platform::makeLinuxProcessMonitor();
        engineEnv.preferences = preferences;
        return VirtualDisplayEngine::create(std::move(engineEnv));
    };
    env.application = application;
    env.statusBar = std::make_shared<platform::TerminalStatusBar>(terminal);
    env.alerts = std::make_shared<platform::TerminalAlertPanel>(
        terminal, [application] { return application->isTerminating(); });
    env.locale = std::make_shared<platform::EnvironmentLocale>();
    terminal->setLocale(env.locale);
    env.runningApplications = std::make_shared<platform::ProcRunningApplications>(ipc.signing);
    env.loginItem = std::make_shared<platform::XdgAutostartLoginItem>(identifier, executable);
    env.workspace = std::make_shared<platform::LinuxWorkspace>();
    env.fileManager = std::make_shared<platform::LinuxFileManager>();
    env.bundle = std::make_shared<platform::LinuxBundle>();
    env.userDefaults = std::make_shared<platform::XdgUserDefaults>(identifier, preferences);
    env.tasks = std::make_shared<platform::LinuxTaskFactory>();
    env.ipc = ipc;
    env.arguments = arguments;
    env.processIdentifier = static_cast<int32_t>(::getpid());
    if (const std::string anchors = platform::TrustAnchors::defaultDirectory();
        !platform::TrustAnchors::anyFound(anchors)) {
        env.missingTrustAnchors = anchors;
    }

    auto controller = VirtualDisplayController::create(std::move(env));
    application->setDelegate(controller);
    application->run();
    terminal->restore();
    return 0;
}
