/*
 * Unpacks mutter's GetCurrentState reply into plain structs and answers lookups on them.
 * fromReply() checks the type of the whole reply first, then copies out the monitors with their
 * modes, the logical monitors and the layout mode, so the result does not depend on the reply's
 * lifetime. The lookups return pointers into the state's own vectors, good only while the state
 * lives and those vectors stay unchanged. layoutRect() joins the two lists through the connector
 * name.
 */
#include "platform/gnome/MutterDisplayState.h"

#include <cmath>

namespace platform {

namespace {

// The format strings in fromReply() take this type apart piece by piece. Change them together:
// GLib treats a format that does not fit the value as a programming error, not as a failure to
// handle.
constexpr const char* kReplyType = "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})";

// A missing key, or one whose value is not a boolean, reads as false.
bool boolProperty(GVariant* dict, const char* key) {
    gboolean value = FALSE;
    return g_variant_lookup(dict, key, "b", &value) && value;
}

}  // namespace

// Null when no mode is marked current; layoutRect() then gives no rectangle.
const MutterMode* MutterMonitor::currentMode() const {
    for (const auto& mode : modes) {
        if (mode.current)
            return &mode;
    }
    return nullptr;
}

// The reply stays the caller's to unref. Null or another type gives nothing, and past this check
// the fields are read without further tests.
std::optional<MutterDisplayState> MutterDisplayState::fromReply(GVariant* reply) {
    if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE(kReplyType)))
        return std::nullopt;
    MutterDisplayState state;
    GVariant* monitors = nullptr;
    GVariant* logicals = nullptr;
    GVariant* properties = nullptr;
    // Each "@" hands out a new reference to a child value, hence the three unrefs at the end.
    g_variant_get(reply, "(u@a((ssss)a(siiddada{sv})a{sv})@a(iiduba(ssss)a{sv})@a{sv})",
                  &state.serial, &monitors, &logicals, &properties);

    GVariantIter monitorIter;
    g_variant_iter_init(&monitorIter, monitors);
    // g_variant_iter_next_value() returns a new reference each time, so every loop pass has to
    // unref its item.
    while (GVariant* m = g_variant_iter_next_value(&monitorIter)) {
        MutterMonitor monitor;
        const char *connector, *vendor, *product, *serial;
        GVariant* modes = nullptr;
        // The "&s" strings point into the variant and are copied into the monitor before it is
        // released. The null at the end skips the monitor's properties.
        g_variant_get(m, "((&s&s&s&s)@a(siiddada{sv})@a{sv})", &connector, &vendor, &product,
                      &serial, &modes, nullptr);
        monitor.connector = connector;
        monitor.vendor = vendor;
        monitor.product = product;
        monitor.serial = serial;
        GVariantIter modeIter;
        g_variant_iter_init(&modeIter, modes);
        while (GVariant* md = g_variant_iter_next_value(&modeIter)) {
            MutterMode mode;
            const char* id;
            GVariant* scales = nullptr;
            GVariant* props = nullptr;
            g_variant_get(md, "(&siidd@ad@a{sv})", &id, &mode.width, &mode.height,
                          &mode.refreshRate, &mode.preferredScale, &scales, &props);
            mode.id = id;
            gsize count = 0;
            // The array is a view into the data of `scales`, so its numbers are copied before that
            // is released. An empty list gives a count of 0 and no scales.
            const auto* values =
                static_cast<const double*>(g_variant_get_fixed_array(scales, &count, sizeof(double)));
            mode.supportedScales.assign(values, values + count);
            mode.current = boolProperty(props, "is-current");
            mode.preferred = boolProperty(props, "is-preferred");
            g_variant_unref(scales);
            g_variant_unref(props);
            g_variant_unref(md);
            monitor.modes.push_back(std::move(mode));
        }
        g_variant_unref(modes);
        g_variant_unref(m);
        state.monitors.push_back(std::move(monitor));
    }

    GVariantIter logicalIter;
    g_variant_iter_init(&logicalIter, logicals);
    while (GVariant* l = g_variant_iter_next_value(&logicalIter)) {
        MutterLogicalMonitor logical;
        // GLib writes a gboolean, which is an int; a pointer to the bool field would be too small
        // a target.
        gboolean primary = FALSE;
        GVariant* specs = nullptr;
        g_variant_get(l, "(iidub@a(ssss)@a{sv})", &logical.x, &logical.y, &logical.scale,
                      &logical.transform, &primary, &specs, nullptr);
        logical.primary = primary;
        GVariantIter specIter;
        g_variant_iter_init(&specIter, specs);
        const char* connector;
        // "&s" lends the connector without allocating, so nothing needs freeing here; the other
        // three strings are skipped.
        while (g_variant_iter_next(&specIter, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr))
            logical.connectors.emplace_back(connector);
        g_variant_unref(specs);
        g_variant_unref(l);
        state.logicalMonitors.push_back(std::move(logical));
    }

    // A missing property or any other value leaves the struct's initial layout mode in place.
    guint32 layout = 0;
    if (g_variant_lookup(properties, "layout-mode", "u", &layout) &&
        layout == static_cast<guint32>(MutterLayoutMode::logical)) {
        state.layoutMode = MutterLayoutMode::logical;
    }
    g_variant_unref(monitors);
    g_variant_unref(logicals);
    g_variant_unref(properties);
    return state;
}

const MutterMonitor* MutterDisplayState::monitor(const std::string& connector) const {
    for (const auto& m : monitors) {
        if (m.connector == connector)
            return &m;
    }
    return nullptr;
}

// A logical monitor can list several connectors, so all of them are searched, not just the first.
const MutterLogicalMonitor* MutterDisplayState::logicalMonitorOf(
    const std::string& connector) const {
    for (const auto& l : logicalMonitors) {
        for (const auto& c : l.connectors) {
            if (c == connector)
                return &l;
        }
    }
    return nullptr;
}

// When none is marked primary the first one stands in; null only when there are no logical
// monitors.
const MutterLogicalMonitor* MutterDisplayState::primary() const {
    for (const auto& l : logicalMonitors) {
        if (l.primary)
            return &l;
    }
    return logicalMonitors.empty() ? nullptr : &logicalMonitors.front();
}

// The monitor's area in the units of the current layout mode. For 3840x2160 with transform 1 and
// scale 2, the sides are swapped to 2160x3840; the logical mode then divides them to 1080x1920,
// any other mode keeps 2160x3840.
std::optional<MutterLayoutRect> MutterDisplayState::layoutRect(
    const MutterLogicalMonitor& logical) const {
    if (logical.connectors.empty())
        return std::nullopt;
    // The first connector stands for the whole group when several share the logical monitor.
    const MutterMonitor* m = monitor(logical.connectors.front());
    const MutterMode* mode = m ? m->currentMode() : nullptr;
    // This also keeps a zero scale from reaching the divisions below.
    if (!mode || logical.scale <= 0)
        return std::nullopt;
    double width = mode->width;
    double height = mode->height;
    // Transforms 1, 3, 5 and 7 turn the monitor by 90 or 270 degrees.
    if (logical.transform % 2 == 1)
        std::swap(width, height);
    if (layoutMode == MutterLayoutMode::logical) {
        // Fractional scales seldom divide evenly: 2560 at 1.5 is 1706.67 and becomes 1707.
        width = std::round(width / logical.scale);
        height = std::round(height / logical.scale);
    }
    return MutterLayoutRect{static_cast<double>(logical.x), static_cast<double>(logical.y), width,
                            height};
}

}  // namespace platform
