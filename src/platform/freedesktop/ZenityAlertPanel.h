#pragma once

// Alerts as a zenity dialog (a window with the text and its buttons), for desktops whose
// notification server draws no buttons and where no swaynag is at hand (i3 with dunst, for
// instance). zenity runs as a child with its arguments as given, no shell in between.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/AlertPanel.h"

namespace platform {

class ZenityAlertPanel final : public AlertPanel {
  public:
    explicit ZenityAlertPanel(std::function<bool()> shouldAbort, std::string program = "zenity")
        : shouldAbort_(std::move(shouldAbort)), program_(std::move(program)) {}

    // zenity on the PATH and an X11 or Wayland display to show it on.
    static bool available();
    // Its arguments for one alert (without the program name).
    static std::vector<std::string> arguments(const Alert& alert);

    // The answer, or none when zenity could not be started.
    std::optional<long> ask(const Alert& alert);
    long runModal(const Alert& alert) override;

  private:
    std::function<bool()> shouldAbort_;
    std::string program_;
};

}  // namespace platform
