#pragma once

// Mutter's monitor configuration service (org.gnome.Mutter.DisplayConfig): its current
// state, and a new layout applied for the session.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/gnome/BusConnection.h"
#include "platform/gnome/MutterDisplayState.h"
#include "platform/gnome/MutterMonitorsConfig.h"

namespace platform {

inline constexpr const char* mutterDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
inline constexpr const char* mutterDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

class MutterDisplayConfig {
  public:
    MutterDisplayConfig(std::shared_ptr<BusConnection> connection,
                        std::chrono::milliseconds timeout)
        : connection_(std::move(connection)), timeout_(timeout) {}

    std::optional<MutterDisplayState> currentState(std::string* error = nullptr) const;
    // ApplyMonitorsConfig against the state of `serial`; mutter refuses a stale serial.
    bool apply(const MutterMonitorsConfig& config, uint32_t serial, MutterConfigMethod method,
               std::string* error = nullptr) const;

  private:
    std::shared_ptr<BusConnection> connection_;
    std::chrono::milliseconds timeout_;
};

}  // namespace platform
