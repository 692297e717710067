#pragma once

// Where an alert is shown on a desktop, so that a question can be answered with the
// pointer: on sway as swaynag bars (no notification server there draws buttons by
// default); elsewhere as a notification when the server draws its actions as buttons
// (GNOME Shell, Plasma and most others); else as a zenity dialog when zenity is installed;
// else as a notification still, to be read (its answer is the last button's). A notice
// (one button) goes to the notification server, laid out for it, and to the bars or the
// dialog only when there is no server.

#include <memory>
#include <optional>

#include "platform/AlertPanel.h"
#include "platform/freedesktop/FreedesktopAlertPanel.h"
#include "platform/freedesktop/SwaynagAlertPanel.h"

namespace platform {

enum class AlertRoute { notification, swaynag, dialog, none };

struct AlertRouteFacts {
    bool isQuestion = false;                  // two buttons or more
    bool swaynag = false;                     // a sway session with swaynag installed
    bool dialog = false;                      // zenity installed, a display to show it on
    std::optional<FreedesktopAlertPanel::Server> server;  // the notification server
};

class DesktopAlertPanel final : public AlertPanel {
  public:
    // The first choice; runModal falls back along the same order when one cannot start.
    static AlertRoute route(const AlertRouteFacts& facts);

    // Any of the three may be null.
    DesktopAlertPanel(std::shared_ptr<FreedesktopAlertPanel> notifications,
                      std::shared_ptr<SwaynagAlertPanel> swaynag, std::shared_ptr<AlertPanel> dialog)
        : notifications_(std::move(notifications)),
          swaynag_(std::move(swaynag)),
          dialog_(std::move(dialog)) {}

    long runModal(const Alert& alert) override;

  private:
    std::shared_ptr<FreedesktopAlertPanel> notifications_;
    std::shared_ptr<SwaynagAlertPanel> swaynag_;
    std::shared_ptr<AlertPanel> dialog_;
};

}  // namespace platform
