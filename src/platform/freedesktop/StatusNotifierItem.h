#pragma once

// One StatusNotifierItem on the session bus, with its com.canonical.dbusmenu menu: the bus
// name org.kde.StatusNotifierItem-<pid>-<n>, the objects /StatusNotifierItem and /MenuBar,
// and the registration with org.kde.StatusNotifierWatcher, made again whenever the watcher
// (or the bus) comes back. The setters may be called from any thread; the host's calls
// (menu events, ContextMenu, Activate) are handed to the main queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "platform/freedesktop/DBusMenuLayout.h"
#include "platform/linux/dbus/SessionBus.h"
#include "platform/freedesktop/StatusIconPixmaps.h"

namespace platform {

class StatusNotifierItem final : public SessionBusClient,
                                 public std::enable_shared_from_this<StatusNotifierItem> {
  public:
    // Run on the main queue.
    struct Handlers {
        std::function<void(int32_t id, const std::string& eventId)> menuEvent;
        std::function<void(int32_t id)> aboutToShow;
        std::function<void(int x, int y)> contextMenu;
        std::function<void(int x, int y)> activate;
    };

    static constexpr const char* itemPath = "/StatusNotifierItem";
    static constexpr const char* menuPath = "/MenuBar";
    static constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";

    static std::shared_ptr<StatusNotifierItem> create(std::shared_ptr<SessionBus> bus,
                                                      std::string id, Handlers handlers);
    ~StatusNotifierItem() override;

    const std::string& busName() const { return busName_; }

    void setTitle(const std::string& title);
    // "Active", "Passive" or "NeedsAttention".
    void setStatus(const std::string& status);
    void setToolTip(const std::string& toolTip);
    void setIcon(std::vector<IconPixmap> pixmaps);
    // Replaces the exported menu; hosts are told with LayoutUpdated.
    void setMenu(DBusMenuLayout layout);
    uint32_t menuRevision() const;

    // Registers with the watcher (now and whenever one comes back). Call it once the
    // properties are set, so hosts never read an item without an icon.
    void publish();

    // How many registrations the watcher has accepted so far.
    int registrations() const { return registrations_.load(); }

    void busConnected(GDBusConnection* connection) override;
    void busDisconnected() override;

  private:
    StatusNotifierItem(std::shared_ptr<SessionBus> bus, std::string id, Handlers handlers);

    struct State {
        std::string title;
        std::string status = "Active";
        std::string toolTip;
        std::vector<IconPixmap> icon;
        DBusMenuLayout layout;
        uint32_t revision = 1;
    };

    void emitSignal(const char* path, const char* interface, const char* name,
                    GVariant* parameters);
    void emitLater(const char* path, const char* interface, const char* name,
                   std::function<GVariant*()> parameters);
    void maybeRegister();
    void toMain(std::function<void(StatusNotifierItem&)> work);

    GVariant* itemProperty(const std::string& name);
    GVariant* menuProperty(const std::string& name);
    void itemCall(const std::string& method, GVariant* parameters,
                  GDBusMethodInvocation* invocation);
    void menuCall(const std::string& method, GVariant* parameters,
                  GDBusMethodInvocation* invocation);

    static GVariant* pixmapsVariant(const std::vector<IconPixmap>& pixmaps);

    friend struct StatusNotifierItemGlue;

    const std::shared_ptr<SessionBus> bus_;
    const std::string id_;
    const std::string busName_;
    const Handlers handlers_;

    mutable Mutex mutex_;
    State state_ QVD_GUARDED_BY(mutex_);
    std::atomic<int> registrations_{0};
    // A ContextMenu or Activate is waiting for the main queue.
    std::atomic<bool> popUpPending_{false};

    // Bus thread only.
    GDBusConnection* connection_ = nullptr;
    guint itemRegistration_ = 0;
    guint menuRegistration_ = 0;
    guint nameOwning_ = 0;
    guint watcherWatching_ = 0;
    bool nameOwned_ = false;
    bool published_ = false;
    std::string watcherOwner_;
};

}  // namespace platform
