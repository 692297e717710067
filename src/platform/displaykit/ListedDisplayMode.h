#pragma once

// A copied mode of one display, as the kit's backends hand them out. A transaction takes
// only a mode of the display it configures. With a counter, it counts itself while it lives,
// so a test can see that none outlives its use.

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/DisplayServices.h"
#include "platform/displaykit/VirtualDisplayModeList.h"

namespace platform {

class ListedDisplayMode : public DisplayMode {
  public:
    ListedDisplayMode(uint32_t display, ListedMode entry,
                      std::shared_ptr<std::atomic<long>> live = nullptr)
        : display_(display), entry_(entry), live_(std::move(live)) {
        if (live_)
            ++*live_;
    }
    ~ListedDisplayMode() override {
        if (live_)
            --*live_;
    }
    ListedDisplayMode(const ListedDisplayMode&) = delete;
    ListedDisplayMode& operator=(const ListedDisplayMode&) = delete;

    uint64_t width() const override { return entry_.width; }
    uint64_t height() const override { return entry_.height; }
    uint64_t pixelWidth() const override { return entry_.pixelWidth; }
    uint64_t pixelHeight() const override { return entry_.pixelHeight; }
    double refreshRate() const override { return entry_.refreshRate; }
    bool isUsableForDesktopGUI() const override { return entry_.usable; }

    uint32_t display() const { return display_; }
    const ListedMode& entry() const { return entry_; }

  private:
    uint32_t display_;
    ListedMode entry_;
    std::shared_ptr<std::atomic<long>> live_;
};

}  // namespace platform
