#pragma once

// The status bar of a freedesktop desktop: each status item is a StatusNotifierItem with a
// com.canonical.dbusmenu menu on the session bus, drawn by whatever tray the desktop has.
//
// The tray host holds the menu and reads it whenever it likes, so the button keeps an
// up-to-date menu exported: it "clicks" itself (runs its action, which pops up a freshly
// built menu) when the action is set, after every tooltip change (the owner refreshes the
// icon on every state change) and when a host is about to show the menu. A host's click on
// an entry runs that entry's action on the main queue; each exported menu reports its close
// to its delegate once: when an entry is chosen, when the host closes it, or when a newer
// menu replaces it. Hosts that draw no menu (swaybar calls ContextMenu or Activate) get it
// as a swaynag bar when sway is there.

#include <memory>
#include <string>

#include "platform/StatusBar.h"
#include "platform/linux/dbus/SessionBus.h"

namespace platform {

class FreedesktopStatusBar final : public StatusBar {
  public:
    // `itemId` is the item's Id property (the application's identifier).
    FreedesktopStatusBar(std::shared_ptr<SessionBus> bus, std::string itemId,
                         bool allowSwaynag = true)
        : bus_(std::move(bus)), itemId_(std::move(itemId)), allowSwaynag_(allowSwaynag) {}

    std::shared_ptr<StatusItem> statusItemWithLength(double length) override;
    // The names we draw ourselves have images; any other has none.
    std::optional<SymbolImage> imageWithSystemSymbolName(
        const std::string& name, const std::string& accessibilityDescription) override;

  private:
    std::shared_ptr<SessionBus> bus_;
    std::string itemId_;
    bool allowSwaynag_;
};

}  // namespace platform
