#pragma once

// The floor the GNOME backend is measured against: a minimal client of mutter doing the same
// D-Bus calls and PipeWire negotiation by hand, with nothing of the backend: a bus
// connection of its own, CreateSession, RecordVirtual, Start, PipeWireStreamAdded, one
// pw_stream offering the size, then GetCurrentState until the monitor shows and one
// ApplyMonitorsConfig for scale 2 right of the main monitor, centred. Like the backend it
// reads GetCurrentState every few milliseconds while it waits.

#include <gio/gio.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace bench {

class MutterRawFloor {
  public:
    using Clock = std::chrono::steady_clock;

    explicit MutterRawFloor(const std::string& busAddress) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        connection_ = g_dbus_connection_new_for_address_sync(
            busAddress.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_main_context_pop_thread_default(context_);
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("raw-floor", nullptr);
        pwContext_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(pwContext_, nullptr, 0);
        pw_thread_loop_unlock(loop_);
    }
    ~MutterRawFloor() {
        stop();
        pw_thread_loop_lock(loop_);
        if (core_)
            pw_core_disconnect(core_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_context_destroy(pwContext_);
        pw_thread_loop_destroy(loop_);
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_unref(context_);
    }
    MutterRawFloor(const MutterRawFloor&) = delete;
    MutterRawFloor& operator=(const MutterRawFloor&) = delete;

    bool ready() const { return connection_ && core_; }

    // A 2560x1600 monitor at scale 2 right of the main one; its connector, or empty.
    std::string create(uint32_t width, uint32_t height) {
        auto before = connectors();
        GVariant* r = call("/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
                           "CreateSession", g_variant_new_parsed("(@a{sv} {},)"));
        if (!r)
            return {};
        const char* path;
        g_variant_get(r, "(&o)", &path);
        session_ = path;
        g_variant_unref(r);
        r = call(session_.c_str(), "org.gnome.Mutter.ScreenCast.Session", "RecordVirtual",
                 g_variant_new_parsed("({'cursor-mode': <uint32 1>, 'is-platform': <true>},)"));
        if (!r)
            return {};
        g_variant_get(r, "(&o)", &path);
        const std::string stream = path;
        g_variant_unref(r);
        std::optional<uint32_t> node;
        g_main_context_push_thread_default(context_);
        const guint id = g_dbus_connection_signal_subscribe(
            connection_, nullptr, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded",
            stream.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* p, gpointer data) {
                guint32 n;
                g_variant_get(p, "(u)", &n);
                *static_cast<std::optional<uint32_t>*>(data) = n;
            },
            &node, nullptr);
        g_main_context_pop_thread_default(context_);
        r = call(session_.c_str(), "org.gnome.Mutter.ScreenCast.Session", "Start", nullptr);
        if (r)
            g_variant_unref(r);
        iterateUntil([&] { return node.has_value(); }, true);
        g_dbus_connection_signal_unsubscribe(connection_, id);
        if (!node)
            return {};

        pw_thread_loop_lock(loop_);
        stream_ = pw_stream_new(core_, "raw-floor", nullptr);
        // Frames go straight back, as any consumer that is not recording does.
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = [](void* data) {
                auto* s = static_cast<pw_stream*>(data);
                while (pw_buffer* b = pw_stream_dequeue_buffer(s))
                    pw_stream_queue_buffer(s, b);
            };
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, stream_);
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[] = {format(&b, width, height)};
        pw_stream_connect(stream_, PW_DIRECTION_INPUT, *node,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                       PW_STREAM_FLAG_MAP_BUFFERS),
                          params, 1);
        pw_thread_loop_unlock(loop_);

        std::string made;
        iterateUntil([&] {
            for (const auto& [connector, w, h, scale] : connectors()) {
                bool known = false;
                for (const auto& old : before)
                    known = known || std::get<0>(old) == connector;
                if (!known && w == static_cast<int32_t>(width))
                    made = connector;
            }
            return !made.empty();
        });
        if (made.empty() || !place(made))
            return {};
        return made;
    }

    // The same monitor at a new size, at scale 2 again.
    bool resize(const std::string& connector, uint32_t width, uint32_t height) {
        pw_thread_loop_lock(loop_);
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[] = {format(&b, width, height)};
        pw_stream_update_params(stream_, params, 1);
        pw_thread_loop_unlock(loop_);
        bool resized = false;
        iterateUntil([&] {
            for (const auto& [c, w, h, scale] : connectors())
                resized = resized || (c == connector && w == static_cast<int32_t>(width));
            return resized;
        });
        return resized && place(connector);
    }

    void stop() {
        if (!session_.empty()) {
            GVariant* r =
                call(session_.c_str(), "org.gnome.Mutter.ScreenCast.Session", "Stop", nullptr);
            if (r)
                g_variant_unref(r);
            session_.clear();
        }
        if (stream_) {
            pw_thread_loop_lock(loop_);
            spa_hook_remove(&listener_);
            pw_stream_destroy(stream_);
            pw_thread_loop_unlock(loop_);
            stream_ = nullptr;
        }
    }

  private:
    using Row = std::tuple<std::string, int32_t, int32_t, double>;

    static const spa_pod* format(spa_pod_builder* b, uint32_t width, uint32_t height) {
        spa_pod_frame f{}, choice{};
        spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_prop(b, SPA_FORMAT_mediaType, 0);
        spa_pod_builder_id(b, SPA_MEDIA_TYPE_video);
        spa_pod_builder_prop(b, SPA_FORMAT_mediaSubtype, 0);
        spa_pod_builder_id(b, SPA_MEDIA_SUBTYPE_raw);
        spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_builder_id(b, SPA_VIDEO_FORMAT_BGRx);
        spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_size, 0);
        spa_pod_builder_rectangle(b, width, height);
        spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
        spa_pod_builder_fraction(b, 0, 1);
        spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_maxFramerate, 0);
        spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
        spa_pod_builder_fraction(b, 60, 1);
        spa_pod_builder_fraction(b, 1, 1);
        spa_pod_builder_fraction(b, 60, 1);
        spa_pod_builder_pop(b, &choice);
        return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &f));
    }

    GVariant* call(const char* path, const char* interface, const char* method,
                   GVariant* parameters, const char* destination = "org.gnome.Mutter.ScreenCast") {
        return g_dbus_connection_call_sync(connection_, destination, path, interface, method,
                                           parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                           nullptr, nullptr);
    }

    GVariant* currentState() {
        return call("/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
                    "GetCurrentState", nullptr, "org.gnome.Mutter.DisplayConfig");
    }

    // (connector, current width, height, scale) of every monitor in a logical monitor.
    std::vector<Row> connectors() {
        std::vector<Row> out;
        GVariant* r = currentState();
        if (!r)
            return out;
        GVariant* logicals = g_variant_get_child_value(r, 2);
        GVariant* monitors = g_variant_get_child_value(r, 1);
        GVariantIter li;
        g_variant_iter_init(&li, logicals);
        int32_t x, y;
        double scale;
        guint32 transform;
        gboolean primary;
        GVariantIter* specs;
        while (g_variant_iter_next(&li, "(iiduba(ssss)@a{sv})", &x, &y, &scale, &transform,
                                   &primary, &specs, nullptr)) {
            const char* connector;
            while (g_variant_iter_next(specs, "(&s&s&s&s)", &connector, nullptr, nullptr,
                                       nullptr)) {
                int32_t w = 0, h = 0;
                modeOf(monitors, connector, &w, &h, nullptr);
                out.emplace_back(connector, w, h, scale);
            }
            g_variant_iter_free(specs);
        }
        g_variant_unref(monitors);
        g_variant_unref(logicals);
        g_variant_unref(r);
        return out;
    }

    static void modeOf(GVariant* monitors, const char* connector, int32_t* w, int32_t* h,
                       std::string* id) {
        GVariantIter mi;
        g_variant_iter_init(&mi, monitors);
        const char* name;
        GVariantIter* modes;
        while (g_variant_iter_next(&mi, "((&s&s&s&s)a(siiddada{sv})@a{sv})", &name, nullptr,
                                   nullptr, nullptr, &modes, nullptr)) {
            const char* modeId;
            int32_t mw, mh;
            GVariant* props;
            while (g_variant_iter_next(modes, "(&siiddad@a{sv})", &modeId, &mw, &mh, nullptr,
                                       nullptr, nullptr, &props)) {
                gboolean current = FALSE;
                g_variant_lookup(props, "is-current", "b", &current);
                g_variant_unref(props);
                if (current && std::string(name) == connector) {
                    *w = mw;
                    *h = mh;
                    if (id)
                        *id = modeId;
                }
            }
            g_variant_iter_free(modes);
        }
    }

    // Scale 2, right of Meta-0 and centred, the layout moved to 0,0; until mutter shows it.
    bool place(const std::string& connector) {
        GVariant* r = currentState();
        if (!r)
            return false;
        guint32 serial;
        g_variant_get_child(r, 0, "u", &serial);
        GVariant* monitors = g_variant_get_child_value(r, 1);
        int32_t mw = 0, mh = 0, w = 0, h = 0;
        std::string mainMode, ourMode;
        modeOf(monitors, "Meta-0", &mw, &mh, &mainMode);
        modeOf(monitors, connector.c_str(), &w, &h, &ourMode);
        g_variant_unref(monitors);
        g_variant_unref(r);
        const int32_t y = (mh - h) / 2;
        const int32_t shift = y < 0 ? -y : 0;
        GVariant* params = g_variant_new_parsed(
            "(%u, uint32 1, [(0, %i, 1.0, uint32 0, true, [('Meta-0', %s, @a{sv} {})]),"
            " (%i, %i, 2.0, uint32 0, false, [(%s, %s, @a{sv} {})])], @a{sv} {})",
            serial, shift, mainMode.c_str(), mw, y + shift, connector.c_str(), ourMode.c_str());
        r = call("/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
                 "ApplyMonitorsConfig", params, "org.gnome.Mutter.DisplayConfig");
        if (!r)
            return false;
        g_variant_unref(r);
        bool placed = false;
        iterateUntil([&] {
            for (const auto& [c, cw, ch, scale] : connectors())
                placed = placed || (c == connector && scale == 2.0);
            return placed;
        });
        return placed;
    }

    // Runs the connection's signals until `done`, checking it every 4 ms (or at every turn
    // when it costs nothing); bounded.
    template <typename Done>
    void iterateUntil(Done done, bool everyTurn = false) {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            if (done())
                return;
            g_main_context_iteration(context_, FALSE);
            g_usleep(everyTurn ? 200 : 4000);
        }
    }

    GMainContext* context_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    pw_thread_loop* loop_ = nullptr;
    pw_context* pwContext_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    std::string session_;
};

}  // namespace bench
