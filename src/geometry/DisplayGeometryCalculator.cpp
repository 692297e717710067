#include "geometry/DisplayGeometryCalculator.h"

#include <algorithm>

namespace DisplayGeometryCalculator {

std::pair<int64_t, int64_t> virtualDisplayLogicalSize(int64_t width, int64_t height) {
    int64_t w = std::clamp<int64_t>(width, 512, 1920);
    int64_t h = std::clamp<int64_t>(height, 320, 1440);
    return {w & ~int64_t{1}, h & ~int64_t{1}};
}

}  // namespace DisplayGeometryCalculator
