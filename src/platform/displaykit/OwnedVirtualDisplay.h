#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/VirtualDisplayRuntime.h"

namespace platform {

// The display object a backend hands out: the display is the caller's while this lives.
// System needs remove(id), applySettings(id, settings) and capture(id). A display object
// that outlives its system does nothing.
template <typename System>
class OwnedVirtualDisplay : public QVDDisplayAPI {
  public:
    OwnedVirtualDisplay(std::weak_ptr<System> system, uint32_t id)
        : system_(std::move(system)), id_(id) {}
    ~OwnedVirtualDisplay() override {
        if (auto system = system_.lock())
            system->remove(id_);
    }
    OwnedVirtualDisplay(const OwnedVirtualDisplay&) = delete;
    OwnedVirtualDisplay& operator=(const OwnedVirtualDisplay&) = delete;

    uint32_t displayID() const override { return id_; }
    bool applySettings(const VirtualDisplaySettings& settings) override {
        auto system = system_.lock();
        return system && system->applySettings(id_, settings);
    }
    std::optional<DisplayCapture> capture() const override {
        auto system = system_.lock();
        return system ? system->capture(id_) : std::nullopt;
    }

  private:
    std::weak_ptr<System> system_;
    uint32_t id_;
};

}  // namespace platform
