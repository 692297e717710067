/*
 * Picks the display system from the environment getter passed in and builds it on the caller's
 * waiter. The simulation settings are parsed first, then a named backend either starts or fails
 * with a reason, while the automatic choice tries sway and falls through to the simulation. Both
 * outcomes come back in the same struct, so the caller need not know which one runs.
 */
#include "main/DisplayBackendChoice.h"

#include <chrono>

#include "ipc/DisplayHelperIPC.h"
#include "platform/sim/SimulatedDisplayConfig.h"
#include "platform/sim/SimulatedDisplaySystem.h"
#include "platform/sway/SwayDisplaySystem.h"

namespace {

// How long `auto` waits for sway to answer before it takes the simulation.
constexpr std::chrono::milliseconds kProbeTimeout{1000};

std::optional<ChosenDisplayBackend> startSway(const EnvironmentGetter& env,
                                              std::shared_ptr<platform::Waiter> waiter,
                                              const std::string& socket, std::string* error) {
    platform::SwayDisplaySystem::Options options;
    options.socketPath = socket;
    if (auto main = env("QVD_SWAY_MAIN_OUTPUT"); main && !main->empty())
        options.mainOutput = *main;
    // Beside the helper's service socket: gone with the login session, like sway itself.
    if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        // With XDG_RUNTIME_DIR=/run/user/1000 the path is /run/user/1000/, the bundle identifier,
        // then .sway-outputs.json. Without the variable recordPath keeps its default.
        options.recordPath = *runtime + "/" +
                             std::string(DisplayHelperIPC::companionBundleIdentifier) +
                             ".sway-outputs.json";
    }
    auto system = platform::SwayDisplaySystem::create(std::move(waiter), options, error);
    if (!system)
        return std::nullopt;
    // One object serves as both services and runtime, so the two pointers share its state and
    // lifetime.
    return ChosenDisplayBackend{system, system, "sway (" + socket + ")"};
}

}  // namespace

// `error` must not be null: it is written without a check, and only when nothing is returned.
std::optional<ChosenDisplayBackend> chooseDisplayBackend(const EnvironmentGetter& env,
                                                         std::shared_ptr<platform::Waiter> waiter,
                                                         std::string* error) {
    std::string configError;
    auto simConfig = platform::SimulatedDisplayConfig::fromSetting(env("QVD_SIM_CONFIG"), &configError);
    if (!simConfig) {
        *error = configError;
        return std::nullopt;
    }
    const std::string choice = env("QVD_DISPLAY_BACKEND").value_or("");
    const std::string socket = env("SWAYSOCK").value_or("");
    if (choice == "sway") {
        if (socket.empty()) {
            *error = "QVD_DISPLAY_BACKEND=sway, but SWAYSOCK is not set";
            return std::nullopt;
        }
        std::string swayError;
        // The waiter is copied here and in the automatic branch; only the simulation at the end
        // may move it, being its last user.
        auto sway = startSway(env, waiter, socket, &swayError);
        if (!sway)
            *error = "QVD_DISPLAY_BACKEND=sway: " + swayError;
        return sway;
    }
    if (choice == "auto" || choice.empty()) {
        // An empty socket skips the probe. A sway that answers but then fails to start is not an
        // error here: its reason is dropped and control reaches the simulation.
        if (!socket.empty() && platform::SwayDisplaySystem::answers(socket, kProbeTimeout)) {
            std::string ignored;
            if (auto sway = startSway(env, waiter, socket, &ignored))
                return sway;
        }
    } else if (choice != "sim") {
        *error = "QVD_DISPLAY_BACKEND must be auto, sway or sim, not \"" + choice + "\"";
        return std::nullopt;
    }
    auto sim = platform::SimulatedDisplaySystem::create(std::move(waiter), *simConfig);
    return ChosenDisplayBackend{sim, sim, "simulation"};
}
