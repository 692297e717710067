#include "main/DisplayBackendChoice.h"

#include <sys/stat.h>

#include <chrono>

#include "ipc/DisplayHelperIPC.h"
#include "platform/gnome/GnomeDisplaySystem.h"
#include "platform/sim/SimulatedDisplayConfig.h"
#include "platform/sim/SimulatedDisplaySystem.h"
#include "platform/sway/SwayDisplaySystem.h"
#include "platform/x11/X11DisplaySystem.h"

// How to add a backend: write its start function below (connect, or find out why it cannot,
// within about a second), then add one row to the table in displayBackendTable():
//   - name: the QVD_DISPLAY_BACKEND value, also shown in --help and in the setting's error;
//   - help: one short line for --help;
//   - absent: why this session has no such desktop, from the environment alone (a variable
//     that is not set); left out, the row is always tried;
//   - start: the started backend, or nothing with why it did not answer.
// "auto" tries real rows in table order and takes the first that starts: keep the Wayland
// desktops before X11, whose DISPLAY a Wayland session also sets (for XWayland). A row whose
// desktop is present but does not answer is tried again until it does.

namespace {

// How long a desktop may take to answer one try.
constexpr std::chrono::milliseconds kAnswerTimeout{1000};

std::optional<std::string> unset(const EnvironmentGetter& env, const char* name) {
    if (env(name).value_or("").empty())
        return std::string(name) + " is not set";
    return std::nullopt;
}

std::optional<ChosenDisplayBackend> startSway(const EnvironmentGetter& env,
                                              const std::shared_ptr<platform::Waiter>& waiter,
                                              std::string* why) {
    const std::string socket = env("SWAYSOCK").value_or("");
    if (!platform::SwayDisplaySystem::answers(socket, kAnswerTimeout)) {
        *why = socket + " did not answer";
        return std::nullopt;
    }
    platform::SwayDisplaySystem::Options options;
    options.socketPath = socket;
    if (auto main = env("QVD_SWAY_MAIN_OUTPUT"); main && !main->empty())
        options.mainOutput = *main;
    // Beside the helper's service socket: gone with the login session, like sway itself.
    if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        options.recordPath = *runtime + "/" +
                             std::string(DisplayHelperIPC::companionBundleIdentifier) +
                             ".sway-outputs.json";
    }
    auto system = platform::SwayDisplaySystem::create(waiter, options, why);
    if (!system)
        return std::nullopt;
    return ChosenDisplayBackend{system, system, "sway (" + socket + ")"};
}

// The session bus: $DBUS_SESSION_BUS_ADDRESS, else the bus socket in the runtime folder;
// empty when there is neither.
std::string sessionBusAddress(const EnvironmentGetter& env) {
    if (auto address = env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty())
        return *address;
    const std::string runtime = env("XDG_RUNTIME_DIR").value_or("");
    struct stat st {};
    if (runtime.empty() || ::stat((runtime + "/bus").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return {};
    return "unix:path=" + runtime + "/bus";
}

// No session bus, a session on X11 (mutter makes virtual monitors on Wayland only; the x11
// row serves it), or a session that names its desktop and names no GNOME ("ubuntu:GNOME"
// and "GNOME-Classic:GNOME" do). Where it names none, mutter is asked.
std::optional<std::string> noGnome(const EnvironmentGetter& env) {
    if (sessionBusAddress(env).empty())
        return std::string("DBUS_SESSION_BUS_ADDRESS is not set");
    if (env("XDG_SESSION_TYPE").value_or("") == "x11")
        return std::string("XDG_SESSION_TYPE is x11");
    const std::string desktops = env("XDG_CURRENT_DESKTOP").value_or("");
    if (desktops.empty())
        return std::nullopt;
    size_t start = 0;
    while (start <= desktops.size()) {
        const size_t end = std::min(desktops.find(':', start), desktops.size());
        if (desktops.compare(start, end - start, "GNOME") == 0)
            return std::nullopt;
        start = end + 1;
    }
    return "XDG_CURRENT_DESKTOP is " + desktops + ", not GNOME";
}

// Mutter's virtual monitors, when its screen-cast and display-config services answer.
std::optional<ChosenDisplayBackend> startGnome(const EnvironmentGetter& env,
                                               const std::shared_ptr<platform::Waiter>& waiter,
                                               std::string* why) {
    platform::GnomeDisplaySystem::Options options;
    options.busAddress = sessionBusAddress(env);
    options.probeTimeout = kAnswerTimeout;
    auto system = platform::GnomeDisplaySystem::create(waiter, options, why);
    if (!system)
        return std::nullopt;
    return ChosenDisplayBackend{system, system, "gnome (" + options.busAddress + ")"};
}

std::optional<ChosenDisplayBackend> startX11(const EnvironmentGetter& env,
                                             const std::shared_ptr<platform::Waiter>& waiter,
                                             std::string* why) {
    platform::X11DisplaySystem::Options options;
    options.display = env("DISPLAY").value_or("");
    options.timeout = kAnswerTimeout;
    if (auto main = env("QVD_X11_MAIN_MONITOR"); main && !main->empty())
        options.mainMonitor = *main;
    // RandR monitors outlive the helper, so they are noted for the next one on this server.
    if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        options.recordPath = *runtime + "/" +
                             std::string(DisplayHelperIPC::companionBundleIdentifier) +
                             ".x11-monitors.json";
    }
    auto system = platform::X11DisplaySystem::create(waiter, options, why);
    if (!system)
        return std::nullopt;
    return ChosenDisplayBackend{system, system, "x11 (" + system->displayName() + ")"};
}

std::optional<ChosenDisplayBackend> startSimulation(const EnvironmentGetter& env,
                                                    const std::shared_ptr<platform::Waiter>& waiter,
                                                    std::string* why) {
    auto config = platform::SimulatedDisplayConfig::fromSetting(env("QVD_SIM_CONFIG"), why);
    if (!config)
        return std::nullopt;
    auto sim = platform::SimulatedDisplaySystem::create(waiter, *config);
    return ChosenDisplayBackend{sim, sim, "simulation"};
}

}  // namespace

const DisplayBackendTable& displayBackendTable() {
    static const DisplayBackendTable table({
        {
            .name = "sway",
            .help = "headless outputs of the running sway, at $SWAYSOCK",
            .absent = [](const EnvironmentGetter& env) { return unset(env, "SWAYSOCK"); },
            .start = startSway,
        },
        {
            .name = "gnome",
            .help = "virtual monitors of GNOME's mutter, over the session bus",
            .absent = noGnome,
            .start = startGnome,
        },
        {
            .name = "x11",
            .help = "RandR monitors on the X server at $DISPLAY (RandR 1.5)",
            .absent = [](const EnvironmentGetter& env) { return unset(env, "DISPLAY"); },
            .start = startX11,
        },
        {
            .name = "sim",
            .help = "the simulated display system, no desktop needed",
            .real = false,
            .askedBy = "QVD_SIM_CONFIG",
            .start = startSimulation,
        },
    });
    return table;
}

std::optional<DisplayBackendTable::Choice> chooseDisplayBackend(
    const EnvironmentGetter& env, std::shared_ptr<platform::Waiter> waiter, std::string* error,
    PendingDisplayBackend::StartedCallback onLateStart) {
    if (!platform::SimulatedDisplayConfig::fromSetting(env("QVD_SIM_CONFIG"), error))
        return std::nullopt;
    return displayBackendTable().choose(env, std::move(waiter), error, std::move(onLateStart));
}
