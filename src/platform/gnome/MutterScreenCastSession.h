#pragma once

// One screen-cast session of mutter's (org.gnome.Mutter.ScreenCast) holding one stream: a
// virtual monitor (RecordVirtual) or an existing monitor (RecordMonitor). Made with
// CreateSession, the stream recorded, then Start; PipeWireStreamAdded names the PipeWire
// node to consume. The session lives as long as the bus connection that made it: only
// that connection may call it, and mutter ends it (and removes a virtual monitor) when the
// connection goes. It ends as well when mutter closes it (Session.Closed: the desktop's
// own "stop sharing") or when mutter leaves the bus.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/dbus/SessionBus.h"
#include "platform/gnome/BusConnection.h"

namespace platform {

inline constexpr const char* mutterScreenCastName = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* mutterScreenCastPath = "/org/gnome/Mutter/ScreenCast";

// How mutter shows the pointer in the stream's frames: 1 draws it into them.
inline constexpr uint32_t mutterCursorEmbedded = 1;

class MutterScreenCastSession {
  public:
    struct Timing {
        // Each method call.
        std::chrono::milliseconds call{2000};
        // From Start to PipeWireStreamAdded.
        std::chrono::milliseconds streamAdded{3000};
    };

    // A virtual monitor, made as a platform monitor (one the desktop lays out like a real
    // one) with the pointer drawn in. Null with a reason when any step fails or is late.
    static std::unique_ptr<MutterScreenCastSession> recordVirtual(std::shared_ptr<SessionBus> bus,
                                                                  const Timing& timing,
                                                                  std::string* error);
    // An existing monitor by connector, the way a recorder takes a monitor.
    static std::unique_ptr<MutterScreenCastSession> recordMonitor(std::shared_ptr<SessionBus> bus,
                                                                  const std::string& connector,
                                                                  const Timing& timing,
                                                                  std::string* error);
    // Stops the session.
    ~MutterScreenCastSession();
    MutterScreenCastSession(const MutterScreenCastSession&) = delete;
    MutterScreenCastSession& operator=(const MutterScreenCastSession&) = delete;

    uint32_t node() const { return node_; }
    const std::string& sessionPath() const { return sessionPath_; }
    // The connection the session belongs to.
    const std::shared_ptr<BusConnection>& connection() const { return connection_; }

    // Mutter closed the session, left the bus, or our connection went (any thread).
    bool ended() const;
    // Told once, on the bus thread, when the session ends by itself; never after stop().
    void onEnded(std::function<void()> handler);

    // Session.Stop, bounded; idempotent. The virtual monitor goes with it.
    void stop();

  private:
    struct Shared;
    class SharedTable;
    MutterScreenCastSession(std::shared_ptr<SessionBus> bus,
                            std::shared_ptr<BusConnection> connection, Timing timing);
    static std::unique_ptr<MutterScreenCastSession> record(std::shared_ptr<SessionBus> bus,
                                                           const char* method,
                                                           GVariant* parameters,
                                                           const Timing& timing,
                                                           std::string* error);
    void unsubscribe();

    std::shared_ptr<SessionBus> bus_;
    std::shared_ptr<BusConnection> connection_;
    Timing timing_;
    std::shared_ptr<Shared> shared_;
    std::string sessionPath_;
    // The unique name of the mutter that holds the session: a later mutter knows none of it.
    std::string owner_;
    uint32_t node_ = 0;
    bool stopped_ = false;
};

}  // namespace platform
