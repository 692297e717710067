#pragma once

// A reference to the session bus's live connection, for method calls from any thread.
// Mutter ties a screen-cast session to the connection that made it: every call on the
// session goes through the same connection, and the session ends when that connection does.

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/linux/dbus/SessionBus.h"

namespace platform {

class BusConnection {
  public:
    // The bus's connection now; null when it has none (or the bus thread did not answer).
    static std::shared_ptr<BusConnection> current(SessionBus& bus,
                                                  std::chrono::milliseconds timeout);
    explicit BusConnection(GDBusConnection* connection);  // takes a new reference
    ~BusConnection();
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    GDBusConnection* get() const { return connection_; }
    bool closed() const { return g_dbus_connection_is_closed(connection_); }
    // This connection's unique name on the bus.
    std::string uniqueName() const;

    // A blocking call bounded by `timeout`; the reply (to unref), or null with D-Bus's error
    // text in `error`. `parameters` may be floating and is consumed.
    GVariant* call(const char* destination, const char* path, const char* interface,
                   const char* method, GVariant* parameters, const char* replyType,
                   std::chrono::milliseconds timeout, std::string* error) const;
    // The unique name that owns `name`; empty when none (or no answer in time).
    std::string nameOwner(const char* name, std::chrono::milliseconds timeout) const;

  private:
    GDBusConnection* connection_;
};

}  // namespace platform
