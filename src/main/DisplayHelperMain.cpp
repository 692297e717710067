// quelna-vd: the helper program. It runs on the outputs of the session's desktop, or on the
// simulated display system when asked for, or without virtual displays until a desktop
// answers (main/DisplayBackendChoice.h); it serves hosts over the local IPC port, and
// shows its status item and menu as a tray icon on the session bus, or in the terminal it
// was started from, or nowhere (QVD_STATUS_ITEM chooses; see main/StatusItemChoice.h).

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/VirtualDisplayEngine.h"
#include "ipc/DisplayHelperIPC.h"
#include "ipc/DisplayHelperIdentity.h"
#include "main/DisplayBackendChoice.h"
#include "main/HelperCommandLine.h"
#include "main/StatusItemChoice.h"
#include "main/VirtualDisplayController.h"
#include "platform/freedesktop/DesktopAlertPanel.h"
#include "platform/freedesktop/FreedesktopAlertPanel.h"
#include "platform/freedesktop/FreedesktopStatusBar.h"
#include "platform/freedesktop/SwaynagAlertPanel.h"
#include "platform/freedesktop/ZenityAlertPanel.h"
#include "platform/linux/dbus/SessionBus.h"
#include "platform/linux/desktop/EnvironmentLocale.h"
#include "platform/linux/desktop/LinuxApplication.h"
#include "platform/linux/desktop/LinuxBundle.h"
#include "platform/linux/desktop/LinuxFileManager.h"
#include "platform/linux/ipc/LinuxIpc.h"
#include "platform/linux/ports/LinuxMachPorts.h"
#include "platform/linux/dispatch/LinuxProcessMonitor.h"
#include "platform/linux/desktop/LinuxTask.h"
#include "platform/linux/dispatch/LinuxWaiter.h"
#include "platform/linux/desktop/LinuxWorkspace.h"
#include "platform/linux/codesign/OpenSSLCodeSigning.h"
#include "platform/linux/desktop/ProcRunningApplications.h"
#include "platform/linux/terminal/TerminalAlertPanel.h"
#include "platform/linux/terminal/TerminalSession.h"
#include "platform/linux/terminal/TerminalStatusBar.h"
#include "platform/linux/codesign/TrustAnchors.h"
#include "platform/linux/desktop/XdgAutostartLoginItem.h"
#include "platform/linux/desktop/XdgPreferenceStore.h"
#include "platform/linux/desktop/XdgUserDefaults.h"

namespace {

// A variable set to empty text gives an empty string, not nothing; callers that treat the two
// alike must check for it themselves.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The engine, for a backend that starts after it exists.
struct EngineLink {
    // Guards `engine`, which is written where the engine is made and read by the late-start
    // callback on another thread.
    std::mutex mutex;
    // Weak, so that this link, held by the callback as well, does not keep the engine alive.
    std::weak_ptr<VirtualDisplayEngine> engine;
};

}  // namespace

// Handles the command line first, so help, version, probe and usage errors return before any
// application, engine or bus exists. A normal run then picks the display backend, the status item
// and the place for alerts, gathers them in one Environment for the controller, and stays in
// application->run() until it is time to shut down. Exit status 2 means that the display backend
// or the status item could not be settled.
int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const HelperCommandLine::Outcome commandLine = HelperCommandLine::parse(arguments);
    switch (commandLine.action) {
    case HelperCommandLine::Action::help:
        std::fputs(HelperCommandLine::helpText(displayBackendTable().settingHelp(21)).c_str(),
                   stdout);
        return 0;
    case HelperCommandLine::Action::version:
        std::fputs(HelperCommandLine::versionText().c_str(), stdout);
        return 0;
    // Standard output carries just the backend's name or "none", so a script can read it; the
    // reasons go to standard error. The exit status is 0 when a backend answered, else 1.
    case HelperCommandLine::Action::probeBackend: {
        std::string why;
        auto name = displayBackendTable().probe(environment, std::make_shared<platform::LinuxWaiter>(), &why);
        std::fprintf(stdout, "%s\n", name ? name->c_str() : "none");
        if (!name)
            std::fprintf(stderr, "quelna-vd: no display backend answers (%s)\n", why.c_str());
        return name ? 0 : 1;
    }
    case HelperCommandLine::Action::usageError:
        std::fprintf(stderr, "quelna-vd: %s\n", commandLine.message.c_str());
        return HelperCommandLine::kUsageExitStatus;
    case HelperCommandLine::Action::run:
        break;
    }

    // First, before any thread exists, so every thread keeps these signals blocked.
    platform::TerminalSession::prepareJobControl();
    auto application = std::make_shared<platform::LinuxApplication>();

    // Shared by the display backend and the engine, which also uses it as its clock.
    auto waiter = std::make_shared<platform::LinuxWaiter>();
    // Made before the backend is chosen, because a late start may be reported before any engine
    // exists.
    auto engineLink = std::make_shared<EngineLink>();
    std::string backendError;
    auto backend = chooseDisplayBackend(
        environment, waiter, &backendError,
        [engineLink](const ChosenDisplayBackend& started) {
            std::fprintf(stderr, "quelna-vd: display backend: %s\n",
                         started.description.c_str());
            std::shared_ptr<VirtualDisplayEngine> engine;
            {
                // Held only while the pointer is copied, so the engine is not called under the
                // lock. The copy also keeps the engine alive during the call. When the engine is
                // not made yet, or already gone, the late start is only printed.
                std::lock_guard<std::mutex> lock(engineLink->mutex);
                engine = engineLink->engine.lock();
            }
            if (engine)
                engine->supportChangedAsync();
        });
    // Reached for a wrong setting or a backend asked for that cannot start. A desktop that is
    // merely silent under "auto" still yields a choice, with `pending` set.
    if (!backend) {
        std::fprintf(stderr, "quelna-vd: %s\n", backendError.c_str());
        return 2;
    }
    std::fprintf(stderr, "quelna-vd: %s\n", backend->notice.c_str());

    const std::string identifier(DisplayHelperIPC::companionBundleIdentifier);
    const std::string executable = platform::LinuxBundle::runningExecutablePath();
    // The engine and the user defaults below share this one store.
    auto preferences = platform::XdgPreferenceStore::forBundleIdentifier(identifier);
    auto terminal = platform::TerminalSession::create();
    const auto linuxIpc = platform::LinuxIpc::make();
    const IpcServices ipc{linuxIpc.ports, linuxIpc.signing};

    // The session bus, when there is one; it keeps reconnecting if it goes away.
    std::shared_ptr<platform::SessionBus> bus;
    StatusItemFacts facts;
    if (const char* setting = std::getenv("QVD_STATUS_ITEM"))
        facts.setting = setting;
    facts.hasTerminal = terminal->isInteractive();
    // "none" and "terminal" leave the bus alone, so startup does not wait for it and `bus` stays
    // null; alerts then go without the session bus too. An unset variable counts as "auto".
    if (facts.setting.value_or("auto") != "none" && facts.setting.value_or("auto") != "terminal") {
        if (auto address = platform::SessionBus::sessionAddress()) {
            bus = platform::SessionBus::start(*address);
            // The watcher is looked up only once the bus is connected, so a dead bus costs one
            // wait, not two.
            facts.busConnected = bus->waitForFirstAttempt(2.0);
            facts.watcherPresent =
                facts.busConnected && bus->nameHasOwner("org.kde.StatusNotifierWatcher", 2.0);
        }
    }
    const StatusItemChoice choice = StatusItemChoice::decide(facts);
    if (!choice.kind) {
        std::fprintf(stderr, "quelna-vd: %s\n", choice.error.c_str());
        return 2;
    }
    // "--uninstall" typed in a terminal asks there, whatever the status item would be.
    const bool terminalAsks =
        *choice.kind == StatusItemKind::terminal ||
        (terminal->isInteractive() &&
         std::find(arguments.begin(), arguments.end(),
                   VirtualDisplayController::uninstallSwitch) != arguments.end());
    // Everything below uses this replacement session, including the terminal status bar, which is
    // also what the "none" kind gets. It must come after the tests above, which need to know
    // whether the first session was interactive.
    if (!terminalAsks)
        terminal = platform::TerminalSession::create(STDIN_FILENO, STDOUT_FILENO, false);
    // A connected bus is kept even without a tray, because alerts can still go over it. An
    // unconnected one is dropped, and the null pointer makes the alert set-up and the shutdown
    // below skip it.
    if (*choice.kind == StatusItemKind::none && bus && !bus->isConnected()) {
        bus->stop();
        bus.reset();
    }

    VirtualDisplayController::Environment env;
    // Copies the shared pointers, so the closure does not depend on `backend`. With a pending
    // choice both point to the pending object: the engine begins without virtual displays and
    // hears of a late start through supportChangedAsync().
    env.makeEngine = [services = backend->services, runtime = backend->runtime, waiter,
                      preferences, engineLink] {
        VirtualDisplayEngine::Environment engineEnv;
        engineEnv.backend = DisplayBackend{services, runtime, waiter};
        engineEnv.clock = waiter;
        engineEnv.processMonitor = platform::makeLinuxProcessMonitor();
        engineEnv.preferences = preferences;
        auto engine = VirtualDisplayEngine::create(std::move(engineEnv));
        // Taken after the engine is built, so a late start is not held up by its construction.
        // Once the link is set, the callback can reach the engine.
        std::lock_guard<std::mutex> lock(engineLink->mutex);
        engineLink->engine = engine;
        return engine;
    };
    env.application = application;
    // Owns a share of the application, so the alert panels that receive it can ask at any time
    // whether the program is quitting.
    auto terminating = [application] { return application->isTerminating(); };
    if (*choice.kind == StatusItemKind::tray)
        env.statusBar = std::make_shared<platform::FreedesktopStatusBar>(bus, identifier);
    else
        env.statusBar = std::make_shared<platform::TerminalStatusBar>(terminal);
    // Alerts go to the desktop (platform/freedesktop/DesktopAlertPanel.h says where there)
    // unless a terminal asked.
    if (terminalAsks) {
        env.alerts = std::make_shared<platform::TerminalAlertPanel>(terminal, terminating);
    } else {
        // Each way of showing an alert is passed only if it is available now, else as null; all
        // three may be null.
        env.alerts = std::make_shared<platform::DesktopAlertPanel>(
            bus ? std::make_shared<platform::FreedesktopAlertPanel>(bus, "quelna-vd", terminating)
                : nullptr,
            platform::SwaynagAlertPanel::availableOnSway()
                ? std::make_shared<platform::SwaynagAlertPanel>(terminating)
                : nullptr,
            platform::ZenityAlertPanel::available()
                ? std::make_shared<platform::ZenityAlertPanel>(terminating)
                : nullptr);
    }
    env.locale = std::make_shared<platform::EnvironmentLocale>();
    // The terminal session and the controller use the same locale object.
    terminal->setLocale(env.locale);
    env.runningApplications = std::make_shared<platform::ProcRunningApplications>(
        ipc.signing, &DisplayHelperIdentity::requirementText);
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
        // Set to the directory searched, and only when no trust anchor was found there; otherwise
        // the field keeps its default.
        env.missingTrustAnchors = anchors;
    }

    // `env` is moved from here, so every field must be filled in before this line. The delegate is
    // set before run(), which blocks until the application ends.
    auto controller = VirtualDisplayController::create(std::move(env));
    application->setDelegate(controller);
    application->run();
    terminal->restore();
    // No late start once the engine goes.
    if (backend->pending)
        backend->pending->stop();
    // Let go after the pending backend has stopped and before the bus does, since the tray and the
    // desktop alerts handed to the controller are built on that bus.
    controller.reset();
    if (bus)
        bus->stop();
    return 0;
}
