#pragma once

// Alerts as desktop notifications (org.freedesktop.Notifications). The buttons become the
// notification's actions when the server offers the "actions" capability, and the chosen
// action is the answer. A notification that is closed or expires, a server without actions,
// no server at all, or a bus that goes away: the last button's answer (Cancel), so nothing
// is confirmed unseen. The texts are laid out for the server (NotificationLayout): on one
// with a small fixed box an alert is several notifications, and closing any closes all.
// runModal waits for the answer while running main-queue work, as a modal alert does.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AlertPanel.h"
#include "platform/linux/dbus/SessionBus.h"

namespace platform {

class FreedesktopAlertPanel final : public AlertPanel {
  public:
    // What the running notification server says of itself.
    struct Server {
        std::string name;  // GetServerInformation's first answer
        std::vector<std::string> capabilities;

        bool has(const std::string& capability) const;
        // Announces actions and draws them as buttons. mako, dunst and fnott announce them
        // but offer them only through a command or a keyboard menu.
        bool drawsButtons() const;
    };

    // `shouldAbort` ends a wait with the last button's answer (the application is ending).
    FreedesktopAlertPanel(std::shared_ptr<SessionBus> bus, std::string applicationName,
                          std::function<bool()> shouldAbort)
        : bus_(std::move(bus)),
          applicationName_(std::move(applicationName)),
          shouldAbort_(std::move(shouldAbort)) {}

    long runModal(const Alert& alert) override;

    // The server now, or none (no bus, no server, no answer within the bound). Not on the
    // bus thread.
    std::optional<Server> server(double timeoutSeconds = 2.0);

    // Notification id of the alert on screen (its first piece), 0 when none (for tests).
    uint32_t shownNotification() const { return shown_.load(); }

  private:
    std::shared_ptr<SessionBus> bus_;
    std::string applicationName_;
    std::function<bool()> shouldAbort_;
    std::atomic<uint32_t> shown_{0};
};

}  // namespace platform
