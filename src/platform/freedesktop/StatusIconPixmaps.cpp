/*
 * Rasterises the known symbols into square bitmaps, one for each listed size. A Shape answers
 * whether a point of the unit square lies on the stroke, so a symbol is described once and render
 * samples it at the resolution asked for. draw picks the shape by name and renders it size by
 * size. Apart from the fixed size list nothing is shared between calls, so equal arguments give
 * equal pixels.
 */
#include "platform/freedesktop/StatusIconPixmaps.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace platform {
namespace {

struct Box {
    double left, top, right, bottom;
    bool contains(double x, double y) const {
        return x >= left && x < right && y >= top && y < bottom;
    }
    Box inset(double d) const { return Box{left + d, top + d, right - d, bottom - d}; }
};

// A shape in unit coordinates: true where the stroke is.
using Shape = std::function<bool(double x, double y, double stroke)>;

// The outline grows inwards from the box edge, so a thicker stroke eats into the screen area and
// leaves the outer size alone.
bool frame(const Box& box, double x, double y, double stroke) {
    return box.contains(x, y) && !box.inset(stroke).contains(x, y);
}

Shape monitor() {
    return [](double x, double y, double t) {
        const Box screen{0.06, 0.12, 0.94, 0.70};
        const Box neck{0.44, 0.70, 0.56, 0.84};
        const Box foot{0.26, 0.82, 0.74, 0.90};
        return frame(screen, x, y, t) || neck.contains(x, y) || foot.contains(x, y);
    };
}

Shape twoMonitors() {
    return [](double x, double y, double t) {
        const Box back{0.34, 0.06, 0.98, 0.50};
        const Box front{0.02, 0.30, 0.70, 0.76};
        const Box neck{0.30, 0.76, 0.42, 0.86};
        const Box foot{0.16, 0.84, 0.56, 0.92};
        // The front screen hides the part of the back one behind it.
        const bool backStroke = frame(back, x, y, t) && !front.contains(x, y);
        return backStroke || frame(front, x, y, t) || neck.contains(x, y) || foot.contains(x, y);
    };
}

IconPixmap render(const Shape& shape, int size, bool dimmed) {
    IconPixmap pixmap;
    pixmap.width = size;
    pixmap.height = size;
    pixmap.argb.resize(static_cast<size_t>(size) * static_cast<size_t>(size) * 4);
    const double px = 1.0 / size;
    // The stroke is 8.5% of the icon but at least 1.4 pixels: at size 16 the pixel rule wins with
    // 0.0875, from 22 up the fraction does.
    const double stroke = std::max(0.085, 1.4 * px);
    constexpr int samples = 4;
    for (int row = 0; row < size; ++row) {
        for (int col = 0; col < size; ++col) {
            int lit = 0;
            int rim = 0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    const double x = (col + (sx + 0.5) / samples) * px;
                    const double y = (row + (sy + 0.5) / samples) * px;
                    if (shape(x, y, stroke)) {
                        ++lit;
                        continue;
                    }
                    // A sample off the stroke counts as rim when a point one pixel away, straight
                    // or diagonally, is on it. This keeps the rim about one pixel wide at every
                    // size.
                    bool near = false;
                    for (int dy = -1; dy <= 1 && !near; ++dy)
                        for (int dx = -1; dx <= 1 && !near; ++dx)
                            near = shape(x + dx * px, y + dy * px, stroke);
                    rim += near ? 1 : 0;
                }
            }
            const double total = samples * samples;
            const double light = lit / total;
            const double dark = 0.6 * rim / total;
            // The light stroke lies over a black rim of 0.6 opacity, and value divides by alpha
            // because the colour is stored unpremultiplied. Half lit and half rim gives alpha 0.5
            // + 0.3 * 0.5 = 0.65 and a grey of 122.5 / 0.65, about 188.
            double alpha = light + dark * (1.0 - light);
            const double value = alpha > 0 ? (light * 245.0) / alpha : 0.0;
            // Only alpha is scaled, after the grey is fixed, so the dimmed icon fades without
            // changing colour.
            if (dimmed)
                alpha *= 0.45;
            uint8_t* p = &pixmap.argb[(static_cast<size_t>(row) * static_cast<size_t>(size) +
                                        static_cast<size_t>(col)) * 4];
            p[0] = static_cast<uint8_t>(std::lround(alpha * 255.0));
            p[1] = p[2] = p[3] = static_cast<uint8_t>(std::lround(std::min(255.0, value)));
        }
    }
    return pixmap;
}

}  // namespace

const std::vector<int>& StatusIconPixmaps::sizes() {
    static const std::vector<int> all{16, 22, 24, 32, 48, 64};
    return all;
}

bool StatusIconPixmaps::knows(const std::string& symbolName) {
    return symbolName == "display" || symbolName == "display.2";
}

std::vector<IconPixmap> StatusIconPixmaps::draw(const std::string& symbolName, bool dimmed) {
    std::vector<IconPixmap> pixmaps;
    if (!knows(symbolName))
        return pixmaps;
    const Shape shape = symbolName == "display" ? monitor() : twoMonitors();
    for (int size : sizes())
        pixmaps.push_back(render(shape, size, dimmed));
    return pixmaps;
}

}  // namespace platform
