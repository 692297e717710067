/*
 * Turns the state read from mutter into a configuration that can be edited and sent back.
 * fromState() copies the layout, logicalMonitorOf() finds the entry to change, and parameters()
 * packs the result with the serial of the state it was made from.
 */
#include "platform/gnome/MutterMonitorsConfig.h"

namespace platform {

MutterMonitorsConfig MutterMonitorsConfig::fromState(const MutterDisplayState& state) {
    MutterMonitorsConfig config;
    for (const auto& logical : state.logicalMonitors) {
        MutterLogicalMonitorConfig entry;
        entry.x = logical.x;
        entry.y = logical.y;
        entry.scale = logical.scale;
        entry.transform = logical.transform;
        entry.primary = logical.primary;
        for (const auto& connector : logical.connectors) {
            const MutterMonitor* monitor = state.monitor(connector);
            const MutterMode* mode = monitor ? monitor->currentMode() : nullptr;
            // A connector without a current mode has no mode id to send and is skipped; a logical
            // monitor left with none is dropped, so entries made here have at least one monitor.
            if (mode)
                entry.monitors.push_back({connector, mode->id});
        }
        if (!entry.monitors.empty())
            config.logicalMonitors.push_back(std::move(entry));
    }
    return config;
}

// The pointer goes into the vector and is invalid once logicalMonitors grows or shrinks.
MutterLogicalMonitorConfig* MutterMonitorsConfig::logicalMonitorOf(const std::string& connector) {
    for (auto& logical : logicalMonitors) {
        for (const auto& monitor : logical.monitors) {
            if (monitor.connector == connector)
                return &logical;
        }
    }
    return nullptr;
}

GVariant* MutterMonitorsConfig::parameters(uint32_t serial, MutterConfigMethod method) const {
    GVariantBuilder logicals;
    g_variant_builder_init(&logicals, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
    for (const auto& logical : logicalMonitors) {
        GVariantBuilder monitors;
        g_variant_builder_init(&monitors, G_VARIANT_TYPE("a(ssa{sv})"));
        for (const auto& monitor : logical.monitors) {
            // An empty array has no element to take its type from, so the type is given. The
            // builder takes over the floating value.
            g_variant_builder_add(&monitors, "(ss@a{sv})", monitor.connector.c_str(),
                                  monitor.modeId.c_str(),
                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
        }
        g_variant_builder_add(&logicals, "(iidub@a(ssa{sv}))", logical.x, logical.y,
                              logical.scale, logical.transform,
                              static_cast<gboolean>(logical.primary),
                              g_variant_builder_end(&monitors));
    }
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // fromState() leaves this unset, so the property dictionary is then sent empty.
    if (layoutMode) {
        g_variant_builder_add(&properties, "{sv}", "layout-mode",
                              g_variant_new_uint32(static_cast<uint32_t>(*layoutMode)));
    }
    return g_variant_new("(uu@a(iiduba(ssa{sv}))@a{sv})", serial, static_cast<uint32_t>(method),
                         g_variant_builder_end(&logicals), g_variant_builder_end(&properties));
}

}  // namespace platform
