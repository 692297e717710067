/*
 * Holds a counted reference to the session bus's GDBusConnection and makes blocking calls with a
 * time limit on it. current() fetches the connection on the bus thread; the object then keeps its
 * own reference until it is destroyed, so it stays with that one connection even after the bus has
 * moved to another.
 */
#include "platform/gnome/BusConnection.h"

namespace platform {

std::shared_ptr<BusConnection> BusConnection::current(SessionBus& bus,
                                                      std::chrono::milliseconds timeout) {
    std::shared_ptr<BusConnection> out;
    // Only the bus thread may read its connection; the reference outlives a reconnect.
    auto taken = std::make_shared<GDBusConnection*>(nullptr);
    bus.runAndWait(
        [&bus, taken] {
            if (GDBusConnection* c = bus.connection())
                *taken = G_DBUS_CONNECTION(g_object_ref(c));
        },
        std::chrono::duration<double>(timeout).count());
    if (*taken) {
        // The constructor adds a reference of its own, so the one taken on the bus thread is given
        // back right after.
        out = std::make_shared<BusConnection>(*taken);
        g_object_unref(*taken);
    }
    return out;
}

BusConnection::BusConnection(GDBusConnection* connection)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))) {}

BusConnection::~BusConnection() { g_object_unref(connection_); }

std::string BusConnection::uniqueName() const {
    const char* name = g_dbus_connection_get_unique_name(connection_);
    return name ? name : "";
}

GVariant* BusConnection::call(const char* destination, const char* path, const char* interface,
                              const char* method, GVariant* parameters, const char* replyType,
                              std::chrono::milliseconds timeout, std::string* error) const {
    GError* failure = nullptr;
    // Without a replyType a reply of any shape is accepted; with one, GLib reports a mismatch as
    // an error. NO_AUTO_START keeps the call from launching a service that is not running.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, destination, path, interface, method, parameters,
        replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<int>(timeout.count()), nullptr, &failure);
    if (!reply) {
        // The GError is freed even when the caller wants no text. On success `error` is left
        // untouched.
        if (error)
            *error = failure ? failure->message : "call failed";
        if (failure)
            g_error_free(failure);
    }
    return reply;
}

// The bus answers GetNameOwner with an error for a name nobody owns, so that case and a timeout
// both end as an empty string.
std::string BusConnection::nameOwner(const char* name, std::chrono::milliseconds timeout) const {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name),
                           "(s)", timeout, nullptr);
    if (!reply)
        return {};
    const char* owner = nullptr;
    // "&s" lends a pointer into the reply, so the name is copied before the unref.
    g_variant_get(reply, "(&s)", &owner);
    std::string out = owner ? owner : "";
    g_variant_unref(reply);
    return out;
}

}  // namespace platform
