#pragma once

// Draws the helper's whole terminal screen as text with escape sequences: the status line
// (the icon's symbol name and the tooltip), the open menu below it, or a modal alert. A pure
// function of what is shown, the terminal's size and the language; writing it out is the
// session's. Long lines wrap at word boundaries (anywhere between Chinese characters) with
// their indent kept; a screen taller than the terminal keeps the status line on top and
// scrolls the rest.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AlertPanel.h"
#include "platform/StatusBar.h"
#include "platform/linux/terminal/TerminalMenuNavigator.h"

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

    struct Layout {
        size_t columns = 0;  // 0: unknown, nothing wraps
        size_t rows = 0;     // 0: unknown, nothing scrolls
        size_t scroll = 0;   // lines of the body scrolled off the top
        bool chinese = false;
    };

    struct Frame {
        std::string text;
        // The largest useful `scroll`; 0 when everything fits.
        size_t maxScroll = 0;
    };

    // `menu` is the open menu, if any; `alert` the alert on screen, which hides the menu.
    [[nodiscard]] static Frame frame(const StatusLine& status, const TerminalMenuNavigator* menu,
                                     const Alert* alert, const Layout& layout);
    [[nodiscard]] static std::string screen(const StatusLine& status,
                                            const TerminalMenuNavigator* menu, const Alert* alert,
                                            const Layout& layout) {
        return frame(status, menu, alert, layout).text;
    }
    // With no size known and the Chinese texts.
    [[nodiscard]] static std::string screen(const StatusLine& status,
                                            const TerminalMenuNavigator* menu, const Alert* alert);
    // Columns the status line takes, counting every code point as one.
    [[nodiscard]] static size_t statusLineWidth(const StatusLine& status);
    // Columns `text` takes on a terminal (Chinese characters two each).
    [[nodiscard]] static size_t displayWidth(std::string_view text);
    // `text` broken into lines of at most `width` columns at spaces (or between wide
    // characters); a word longer than a line is cut. Line breaks in `text` are kept.
    [[nodiscard]] static std::vector<std::string> wrap(std::string_view text, size_t width);
};

}  // namespace platform
