#pragma once

// The status icons drawn by the program itself, so that no icon theme is needed: a monitor
// for "display" and two monitors for "display.2", light strokes with a dark rim that read on
// light and dark bars alike. Pixels are ARGB32 in network byte order (A, R, G, B bytes per
// pixel, not premultiplied), the form StatusNotifierItem hosts read.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct IconPixmap {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> argb;

    bool operator==(const IconPixmap&) const = default;
};

class StatusIconPixmaps {
  public:
    static const std::vector<int>& sizes();
    // One pixmap per size; nothing for a name we do not draw. `dimmed` is the disabled look.
    static std::vector<IconPixmap> draw(const std::string& symbolName, bool dimmed);
    // Whether the name is one we draw.
    static bool knows(const std::string& symbolName);
};

}  // namespace platform
