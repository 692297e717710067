#pragma once

// Draws the helper's whole terminal screen as text with escape sequences: the status line
// (the icon's symbol name and the tooltip), the open menu below it, or a modal alert. A pure
// function of what is shown; writing it out is the session's.

#include <cstddef>
#include <optional>
#include <string>

#include "platform/AlertPanel.h"
#include "platform/StatusBar.h"
#include "platform/linux/TerminalMenuNavigator.h"

namespace platform {

class TerminalRenderer {
  public:
    struct StatusLine {
        bool shown = false;
        std::optional<SymbolImage> image;
        bool disabled = false;
        bool highlighted = false;
        std::string toolTip;
        bool clickable = false;
    };

    // `menu` is the open menu, if any; `alert` the alert on screen, which hides the menu.
    [[nodiscard]] static std::string screen(const StatusLine& status,
                                            const TerminalMenuNavigator* menu, const Alert* alert);
    // Columns the status line takes, counting every code point as one.
    [[nodiscard]] static size_t statusLineWidth(const StatusLine& status);

  private:
    static void drawMenu(std::string& out, const TerminalMenuNavigator& menu);
    static void drawAlert(std::string& out, const Alert& alert);
};

}  // namespace platform
