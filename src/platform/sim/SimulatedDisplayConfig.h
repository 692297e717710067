#pragma once

// Starting world and faults of the simulated display system, read from QVD_SIM_CONFIG: a JSON
// object (or "@path" of a file holding one) whose keys are all optional; an unknown key or a
// bad value is an error. The keys and their meaning are listed in the README.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/DisplayServices.h"

namespace platform {

// Something the user does to a virtual display, `at` seconds after it came online.
struct SimulatedUserEvent {
    enum class Action { mirror, unmirror, setMode, move };
    double at = 0;
    Action action = Action::mirror;
    // setMode: the first listed mode of this point size, backed by 2x pixels when hiDPI.
    uint64_t width = 0;
    uint64_t height = 0;
    bool hiDPI = false;
    // move: the new origin.
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const SimulatedUserEvent&) const = default;
};

struct SimulatedDisplayFaults {
    std::vector<std::string> missingClasses;  // virtual-display classes not found by name
    bool initRefused = false;                 // making a display from a descriptor fails
    bool applySettingsRefused = false;        // applySettings answers false
    bool displayIDZero = false;               // a made display reports identifier 0
    bool neverOnline = false;                 // a made display never comes online
    bool stayMirrored = false;                // ending a virtual display's mirroring does not take
    bool noHiDPIModes = false;                // HiDPI settings list no 2x modes
    bool modeChangeIgnored = false;           // a configured mode is accepted but not shown
    bool modeListUnavailable = false;         // the mode list of a virtual display cannot be had
    int32_t originDriftX = 0;                 // added to every configured virtual display origin
    int32_t originDriftY = 0;
    std::vector<std::pair<int32_t, int32_t>> rejectedOrigins;  // configureOrigin refuses these
    bool failBegin = false;                                    // beginConfiguration fails
    bool nullConfiguration = false;  // beginConfiguration succeeds without a transaction
    bool failMirror = false;         // configureMirrorOfDisplay fails
    bool failMode = false;           // configureWithDisplayMode fails
    bool failOrigin = false;         // configureOrigin fails
    bool failComplete = false;       // complete fails and applies nothing
    bool operator==(const SimulatedDisplayFaults&) const = default;
};

struct SimulatedDisplayConfig {
    bool hasMainDisplay = true;
    uint32_t mainDisplayID = 1;
    DisplayRect mainBounds{0, 0, 1440, 900};
    bool mainHiDPI = false;
    uint32_t firstDisplayID = 2;
    double onlineDelay = 0.1;  // seconds of uptime from the first applied settings
    // Where a display appears; by default right of the rightmost display, top-aligned
    // with the main display.
    std::optional<std::pair<int32_t, int32_t>> initialOrigin;
    bool startMirrored = false;  // a new display starts mirroring the main display
    SimulatedDisplayFaults faults;
    std::vector<SimulatedUserEvent> userEvents;
    bool operator==(const SimulatedDisplayConfig&) const = default;

    // Strict: unknown keys and wrong types are errors. On failure `error` gets one line.
    static std::optional<SimulatedDisplayConfig> parse(std::string_view json, std::string* error);
    // From `value`, the setting's text: JSON, or "@path" of a file holding it. nullopt
    // `value` gives the defaults.
    static std::optional<SimulatedDisplayConfig> fromSetting(
        const std::optional<std::string>& value, std::string* error);
    // From the environment variable QVD_SIM_CONFIG.
    static std::optional<SimulatedDisplayConfig> fromEnvironment(std::string* error);
};

}  // namespace platform
