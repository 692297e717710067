#pragma once

// The arguments of ApplyMonitorsConfig: every logical monitor of the new layout (mutter
// refuses a configuration that leaves one out), each with its position (layout units),
// scale and the monitors it shows with their mode ids. Made from the current state and
// then changed, so the monitors we do not touch stay as they are.

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gnome/MutterDisplayState.h"

namespace platform {

// How ApplyMonitorsConfig applies it: temporary keeps it until the session ends or the
// next change, without the "keep these settings" question a persistent one brings.
enum class MutterConfigMethod : uint32_t { verify = 0, temporary = 1, persistent = 2 };

struct MutterMonitorAssignment {
    std::string connector;
    std::string modeId;
};

struct MutterLogicalMonitorConfig {
    int32_t x = 0;
    int32_t y = 0;
    double scale = 1;
    uint32_t transform = 0;
    bool primary = false;
    std::vector<MutterMonitorAssignment> monitors;
};

struct MutterMonitorsConfig {
    std::vector<MutterLogicalMonitorConfig> logicalMonitors;
    // Left out of the call when unset: mutter keeps its layout mode.
    std::optional<MutterLayoutMode> layoutMode;

    // The configuration in effect: each logical monitor with its monitors' current modes.
    static MutterMonitorsConfig fromState(const MutterDisplayState& state);

    // The logical monitor showing `connector`; null when none does.
    MutterLogicalMonitorConfig* logicalMonitorOf(const std::string& connector);

    // The parameters (uua(iiduba(ssa{sv}))a{sv}) for `serial`, floating.
    GVariant* parameters(uint32_t serial, MutterConfigMethod method) const;
};

}  // namespace platform
