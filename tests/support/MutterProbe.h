/*
 * Makes blocking D-Bus calls on a private connection and turns the replies into plain structs.
 * Requests go through call(), which on failure returns null and leaves a text in lastError_; a
 * reply belongs to the caller, who must unref it. Signals arrive in the probe's own main context,
 * which is run while castMonitor() waits for a stream and when the probe is destroyed. A cast
 * refers back to the probe and needs its connection to stop the session, so the probe owns the
 * casts and ends them before it closes the bus.
 */
#pragma once

// A test's own view of a running mutter, over a bus connection of its own: who owns the
// names, the monitors and logical monitors GetCurrentState reports, and screen casts of a
// monitor taken the way any recorder takes one (RecordMonitor). Independent of the code
// under test: it parses mutter's replies itself.
//
//   MutterProbe probe(mutter->busAddress());
//   auto state = probe.state();                 // nothing when mutter does not answer
//   auto cast = probe.castMonitor("Meta-1");    // a PipeWire node streaming that monitor

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/LibrarySanitizerSettings.h"

namespace testsupport {

// One physical output. Size, refresh rate and scales come from the mode marked current; they keep
// their defaults when no mode is.
struct MutterMonitorState {
    std::string connector, vendor, product, serial;
    int32_t width = 0, height = 0;  // current mode, pixels; 0 when off
    double refreshRate = 0;
    std::vector<double> supportedScales;  // of the current mode
};

// One area of the desktop. It lists several connectors when outputs mirror each other.
struct MutterLogicalState {
    int32_t x = 0, y = 0;
    double scale = 1;
    bool primary = false;
    std::vector<std::string> connectors;
};

struct MutterState {
    uint32_t serial = 0;
    uint32_t layoutMode = 0;  // 1 logical, 2 physical
    std::vector<MutterMonitorState> monitors;
    std::vector<MutterLogicalState> logicals;

    // The pointer leads into this state's vector, so it is valid as long as the state lives
    // unchanged. Keep the state in a variable before calling this; the same goes for logicalOf().
    const MutterMonitorState* monitor(const std::string& connector) const {
        for (const auto& m : monitors)
            if (m.connector == connector)
                return &m;
        return nullptr;
    }
    // Null for an output that is in no logical monitor, even when monitor() finds it, as for one
    // that is switched off.
    const MutterLogicalState* logicalOf(const std::string& connector) const {
        for (const auto& l : logicals)
            for (const auto& c : l.connectors)
                if (c == connector)
                    return &l;
        return nullptr;
    }
    std::vector<std::string> connectors() const {
        std::vector<std::string> out;
        for (const auto& m : monitors)
            out.push_back(m.connector);
        return out;
    }
};

class MutterProbe {
  public:
    using Clock = std::chrono::steady_clock;

    explicit MutterProbe(const std::string& busAddress) {
        platform::keepLibrarySanitizerSettings();  // GLib's own threads, as for the helper's bus
        // The connection is made while this context is the thread's default, so its signals are
        // dispatched here and not in a loop of the test. It is popped again at once to leave the
        // thread as it was.
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            busAddress.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_main_context_pop_thread_default(context_);
        // A failed connection is not reported here: connected() is then false and each later call
        // fails with "not connected".
        if (error)
            g_error_free(error);
        // Losing the bus must not end the test process; it shows as connected() turning false.
        if (connection_)
            g_dbus_connection_set_exit_on_close(connection_, FALSE);
    }
    ~MutterProbe() {
        // The casts go first because each sends Stop over the connection closed below.
        casts_.clear();
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        // Dispatches what is still queued for the context before the reference to it is dropped.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_unref(context_);
    }
    MutterProbe(const MutterProbe&) = delete;
    MutterProbe& operator=(const MutterProbe&) = delete;

    bool connected() const { return connection_ && !g_dbus_connection_is_closed(connection_); }

    // False also when the call itself fails, so false alone does not prove that the name is free.
    bool nameHasOwner(const char* name) {
        GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name));
        if (!r)
            return false;
        gboolean owned = FALSE;
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
        return owned;
    }

    std::optional<MutterState> state() {
        GVariant* r = call("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                           "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr);
        if (!r)
            return std::nullopt;
        MutterState s;
        GVariantIter* monitors = nullptr;
        GVariantIter* logicals = nullptr;
        GVariant* props = nullptr;
        // The reply is a tuple of serial, monitors, logical monitors and properties. Each array
        // becomes an iterator that must be freed, and "@" hands out a reference that must be
        // released.
        g_variant_get(r, "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})@a{sv})",
                      &s.serial, &monitors, &logicals, &props);
        const char *connector, *vendor, *product, *serial;
        GVariantIter* modes = nullptr;
        // The "&s" strings are borrowed from the reply, so they are copied into `m` before it is
        // released. The null skips the monitor's properties.
        while (g_variant_iter_next(monitors, "((&s&s&s&s)a(siiddada{sv})@a{sv})", &connector,
                                   &vendor, &product, &serial, &modes, nullptr)) {
            MutterMonitorState m;
            m.connector = connector;
            m.vendor = vendor;
            m.product = product;
            m.serial = serial;
            const char* id;
            int32_t w, h;
            double rate, preferred;
            GVariantIter* scales = nullptr;
            GVariant* modeProps = nullptr;
            while (g_variant_iter_next(modes, "(&siiddad@a{sv})", &id, &w, &h, &rate, &preferred,
                                       &scales, &modeProps)) {
                // A mode without the property leaves this FALSE. Of 1920x1080 marked current and
                // 1280x720 unmarked, only the first reaches `m`.
                gboolean current = FALSE;
                g_variant_lookup(modeProps, "is-current", "b", &current);
                if (current) {
                    m.width = w;
                    m.height = h;
                    m.refreshRate = rate;
                    double scale;
                    while (g_variant_iter_next(scales, "d", &scale))
                        m.supportedScales.push_back(scale);
                }
                // g_variant_iter_next allocates afresh on every round and frees nothing, so both
                // are released for the modes passed over as well.
                g_variant_iter_free(scales);
                g_variant_unref(modeProps);
            }
            g_variant_iter_free(modes);
            s.monitors.push_back(std::move(m));
        }
        // This iterator was needed just to match the format; parseLogicals() walks the array again
        // from the reply.
        g_variant_iter_free(logicals);
        g_variant_iter_free(monitors);
        parseLogicals(r, s);
        // layoutMode stays 0 when mutter does not report the property.
        guint32 layout = 0;
        if (g_variant_lookup(props, "layout-mode", "u", &layout))
            s.layoutMode = layout;
        g_variant_unref(props);
        g_variant_unref(r);
        return s;
    }

    // Polls state() until `done` holds or `bound` passes; the last state read.
    std::optional<MutterState> waitFor(const std::function<bool(const MutterState&)>& done,
                                       std::chrono::milliseconds bound) {
        const auto deadline = Clock::now() + bound;
        std::optional<MutterState> last;
        while (true) {
            // Reads before it looks at the clock, so even a zero bound gives one reading. The
            // result may not satisfy `done`; the caller must check it again. A call in progress is
            // not cut short, so the wait can outlast `bound`.
            last = state();
            if ((last && done(*last)) || Clock::now() >= deadline)
                return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // A screen cast of one monitor in a session of the probe's own; it lasts while the
    // returned object (and this probe) lives.
    class Cast {
      public:
        Cast(MutterProbe& probe, std::string session, uint32_t node)
            : probe_(probe), session_(std::move(session)), node_(node) {}
        // Stops the session; a failure is ignored but still replaces the probe's lastError().
        ~Cast() {
            GVariant* r = probe_.call("org.gnome.Mutter.ScreenCast", session_.c_str(),
                                      "org.gnome.Mutter.ScreenCast.Session", "Stop", nullptr);
            if (r)
                g_variant_unref(r);
        }
        Cast(const Cast&) = delete;
        Cast& operator=(const Cast&) = delete;
        uint32_t node() const { return node_; }
        void setNode(uint32_t node) { node_ = node; }

      private:
        // A plain reference: the cast must not outlive its probe.
        MutterProbe& probe_;
        std::string session_;
        uint32_t node_;
    };

    // RecordMonitor(connector) and Start; null when mutter refused or no node came in time.
    Cast* castMonitor(const std::string& connector, std::string* why = nullptr,
                      std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        // Lets each failing step store its reason, if the caller wants one, and return null in one
        // statement.
        auto fail = [why](const std::string& text) -> Cast* {
            if (why)
                *why = text;
            return nullptr;
        };
        // The empty dictionary needs its type written out, and the trailing comma makes it a tuple
        // of one argument.
        GVariant* r = call("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
                           "org.gnome.Mutter.ScreenCast", "CreateSession",
                           g_variant_new_parsed("(@a{sv} {},)"));
        if (!r)
            return fail("CreateSession: " + lastError_);
        const char* path = nullptr;
        g_variant_get(r, "(&o)", &path);
        // Copied because `path` points into the reply released next.
        const std::string session = path;
        g_variant_unref(r);
        // The connector is passed as an argument of the format and not pasted into it, so quotes
        // in it cannot break the parsing.
        r = call("org.gnome.Mutter.ScreenCast", session.c_str(),
                 "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                 g_variant_new_parsed("(%s, {'cursor-mode': <uint32 1>})", connector.c_str()));
        if (!r)
            return fail("RecordMonitor: " + lastError_);
        g_variant_get(r, "(&o)", &path);
        const std::string stream = path;
        g_variant_unref(r);
        // Empty means no signal yet, which keeps that apart from every possible node number.
        std::optional<uint32_t> node;
        g_main_context_push_thread_default(context_);
        // Subscribed before Start, since the signal may follow at once and would otherwise be
        // missed. The context is pushed around the call so that the callback runs when the loop
        // below iterates it, on this thread, and `node` needs no lock.
        const guint id = g_dbus_connection_signal_subscribe(
            connection_, nullptr, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded",
            stream.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer data) {
                guint32 n = 0;
                g_variant_get(parameters, "(u)", &n);
                *static_cast<std::optional<uint32_t>*>(data) = n;
            },
            &node, nullptr);
        g_main_context_pop_thread_default(context_);
        // Made before Start so that a failure from here on destroys it, which stops the session.
        auto cast = std::make_unique<Cast>(*this, session, 0);
        r = call("org.gnome.Mutter.ScreenCast", session.c_str(),
                 "org.gnome.Mutter.ScreenCast.Session", "Start", nullptr);
        if (r)
            g_variant_unref(r);
        const auto deadline = Clock::now() + bound;
        // Skipped when Start failed. The iteration does not block, so the deadline is checked at
        // least every few milliseconds while nothing arrives.
        while (r && !node && Clock::now() < deadline) {
            if (!g_main_context_iteration(context_, FALSE))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The callback writes to the local `node`, so the subscription must end before this
        // function returns.
        g_dbus_connection_signal_unsubscribe(connection_, id);
        if (!node)
            return fail(r ? "no PipeWireStreamAdded" : "Start: " + lastError_);
        cast->setNode(*node);
        // The probe keeps ownership; the caller gets a borrowed pointer, valid until the probe is
        // destroyed.
        casts_.push_back(std::move(cast));
        return casts_.back().get();
    }

    const std::string& lastError() const { return lastError_; }

  private:
    static void parseLogicals(GVariant* reply, MutterState& s) {
        // Child 2 of the reply, counted from 0, is the array of logical monitors. It comes with a
        // reference of its own, released at the end.
        GVariant* array = g_variant_get_child_value(reply, 2);
        GVariantIter iter;
        g_variant_iter_init(&iter, array);
        int32_t x, y;
        double scale;
        guint32 transform;
        gboolean primary;
        GVariantIter* specs = nullptr;
        // The transform is read but not kept. Of the four strings naming each output, the
        // connector alone is stored: x 1920, y 0, scale 2 with one output "Meta-1" gives {1920, 0,
        // 2, primary, {"Meta-1"}}.
        while (g_variant_iter_next(&iter, "(iiduba(ssss)@a{sv})", &x, &y, &scale, &transform,
                                   &primary, &specs, nullptr)) {
            MutterLogicalState l{x, y, scale, primary != FALSE, {}};
            const char* connector;
            while (g_variant_iter_next(specs, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr))
                l.connectors.emplace_back(connector);
            g_variant_iter_free(specs);
            s.logicals.push_back(std::move(l));
        }
        g_variant_unref(array);
    }

    GVariant* call(const char* destination, const char* path, const char* interface,
                   const char* method, GVariant* parameters) {
        if (!connected()) {
            // A new variant has a floating reference that the D-Bus call would have taken over.
            // With no call made, it is sunk and dropped here so that it does not leak.
            if (parameters)
                g_variant_unref(g_variant_ref_sink(parameters));
            lastError_ = "not connected";
            return nullptr;
        }
        GError* error = nullptr;
        // Blocks for at most 5000 ms. The flag keeps the bus from starting a service that is not
        // running, so probing does not change what it looks at.
        GVariant* r = g_dbus_connection_call_sync(connection_, destination, path, interface,
                                                  method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                                                  &error);
        if (error) {
            // Success does not clear the text, so lastError_ is meaningful right after a failed
            // call.
            lastError_ = error->message;
            g_error_free(error);
        }
        return r;
    }

    GMainContext* context_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::string lastError_;
    std::vector<std::unique_ptr<Cast>> casts_;
};

}  // namespace testsupport
