#pragma once

// One port right the caller holds for a while, given back when the holder goes unless it
// was handed on: a send right (or bootstrap port) is deallocated, a receive right destroyed.

#include <cstdint>
#include <utility>

#include "platform/MachPorts.h"

class ScopedPortRight {
  public:
    enum class Kind { send, receive };

    ScopedPortRight(platform::MachPorts& ports, Kind kind) : ports_(&ports), kind_(kind) {}
    ~ScopedPortRight() { reset(); }
    ScopedPortRight(const ScopedPortRight&) = delete;
    ScopedPortRight& operator=(const ScopedPortRight&) = delete;

    // Where an allocating call writes the new name.
    uint32_t* out() {
        reset();
        return &name_;
    }
    [[nodiscard]] uint32_t get() const { return name_; }
    [[nodiscard]] bool valid() const { return name_ != platform::MACH_PORT_NULL; }
    // Hands the right on; it is no longer given back here.
    [[nodiscard]] uint32_t release() { return std::exchange(name_, platform::MACH_PORT_NULL); }
    void reset() {
        const uint32_t name = release();
        if (name == platform::MACH_PORT_NULL)
            return;
        const auto self = ports_->mach_task_self();
        if (kind_ == Kind::receive) {
            (void)ports_->mach_port_mod_refs(self, name, platform::MACH_PORT_RIGHT_RECEIVE, -1);
        } else {
            (void)ports_->mach_port_deallocate(self, name);
        }
    }

  private:
    platform::MachPorts* ports_;
    Kind kind_;
    uint32_t name_ = platform::MACH_PORT_NULL;
};
