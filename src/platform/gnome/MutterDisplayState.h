#pragma once

// Mutter's monitor configuration as GetCurrentState tells it (org.gnome.Mutter.DisplayConfig):
// the monitors with their modes, the logical monitors that place them, and the layout mode.
// In the physical layout mode a logical monitor's position and size are in pixels and scales
// are whole numbers; in the logical mode they are in points (pixels / scale) and scales may
// be fractional.

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class MutterLayoutMode : uint32_t { logical = 1, physical = 2 };

struct MutterMode {
    std::string id;
    int32_t width = 0;  // pixels
    int32_t height = 0;
    double refreshRate = 0;
    double preferredScale = 1;
    std::vector<double> supportedScales;
    bool current = false;
    bool preferred = false;
};

struct MutterMonitor {
    std::string connector;
    std::string vendor;
    std::string product;
    std::string serial;
    std::vector<MutterMode> modes;
    // Nothing when the monitor is off.
    const MutterMode* currentMode() const;
};

struct MutterLogicalMonitor {
    int32_t x = 0;
    int32_t y = 0;
    double scale = 1;
    uint32_t transform = 0;
    bool primary = false;
    std::vector<std::string> connectors;
};

// A rectangle of the layout, in the layout mode's units.
struct MutterLayoutRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct MutterDisplayState {
    uint32_t serial = 0;
    std::vector<MutterMonitor> monitors;
    std::vector<MutterLogicalMonitor> logicalMonitors;
    MutterLayoutMode layoutMode = MutterLayoutMode::physical;

    // Parses the reply of GetCurrentState; nothing when its type is not the one known.
    static std::optional<MutterDisplayState> fromReply(GVariant* reply);

    const MutterMonitor* monitor(const std::string& connector) const;
    const MutterLogicalMonitor* logicalMonitorOf(const std::string& connector) const;
    // The primary logical monitor; the first one when none is marked.
    const MutterLogicalMonitor* primary() const;
    // Where a logical monitor sits in the layout: its first monitor's current mode, turned
    // by the transform and, in the logical mode, divided by the scale.
    std::optional<MutterLayoutRect> layoutRect(const MutterLogicalMonitor& logical) const;
};

}  // namespace platform
