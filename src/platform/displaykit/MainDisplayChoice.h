#pragma once

// Which of a desktop's outputs is the main display, and coordinates relative to it: the
// seams' origin is the main display's top-left corner, the desktop's is its own.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/DisplayServices.h"
#include "platform/displaykit/OutputDriver.h"

namespace platform {

class MainDisplayChoice {
  public:
    // The output named `preferred` when one is set (and nothing when that output is not
    // active); else the first active output, in the desktop's order, not among `ours`.
    static const DesktopOutput* choose(const std::vector<DesktopOutput>& outputs,
                                       const std::optional<std::string>& preferred,
                                       const std::set<std::string>& ours);

    // Relative to `main`; to the desktop's own origin when there is no main display.
    explicit MainDisplayChoice(const DesktopOutput* main)
        : x_(main ? main->x : 0), y_(main ? main->y : 0) {}

    DisplayRect relativeBounds(const DesktopOutput& output) const;
    int64_t desktopX(int64_t relativeX) const { return relativeX + x_; }
    int64_t desktopY(int64_t relativeY) const { return relativeY + y_; }

  private:
    int64_t x_;
    int64_t y_;
};

}  // namespace platform
