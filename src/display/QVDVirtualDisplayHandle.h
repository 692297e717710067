#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/DisplayCapture.h"

namespace platform {
class DisplayServices;
class VirtualDisplayRuntime;
class QVDDisplayAPI;
class Waiter;
class DisplayMode;
struct VirtualDisplaySettings;
}  // namespace platform

// The platform pieces the display backend works through: display configuration, the
// virtual-display classes, and the sleeps / uptime of the placement and online waits.
struct DisplayBackend {
    std::shared_ptr<platform::DisplayServices> services;
    std::shared_ptr<platform::VirtualDisplayRuntime> runtime;
    std::shared_ptr<platform::Waiter> waiter;
};

// Error codes travel through `std::optional<std::string>* error`: nullptr when the caller
// passes none; *error == nullopt means "no code".
using DisplayError = std::optional<std::string>;

class QVDVirtualDisplayHandle {
  public:
    static bool isSupportedOnCurrentSystem(const DisplayBackend& backend);

    // A live, online, independent and placed display, or nullptr with an error code; a
    // failed create leaves no display behind.
    static std::shared_ptr<QVDVirtualDisplayHandle> createWithName(
        const DisplayBackend& backend, const std::optional<std::string>& name, int64_t logicalWidth,
        int64_t logicalHeight, bool hiDPI, double refreshRate, uint32_t serialNum,
        const std::string& arrangement, DisplayError* error);

    bool reconfigureWithLogicalWidth(int64_t logicalWidth, int64_t logicalHeight, bool hiDPI,
                                     double refreshRate, const std::string& arrangement,
                                     DisplayError* error);

    void invalidate();

    // Where the display can be captured, as its backend names it; nothing without a display
    // or on a backend that has no real one.
    std::optional<platform::DisplayCapture> capture() const;

    static bool positionDisplay(const DisplayBackend& backend, uint32_t displayID,
                                int64_t logicalWidth, int64_t logicalHeight, bool hiDPI,
                                double refreshRate, const std::string& arrangement,
                                DisplayError* error);

    explicit QVDVirtualDisplayHandle(DisplayBackend backend);
    ~QVDVirtualDisplayHandle();
    QVDVirtualDisplayHandle(const QVDVirtualDisplayHandle&) = delete;
    QVDVirtualDisplayHandle& operator=(const QVDVirtualDisplayHandle&) = delete;

    uint32_t displayID = 0;
    int64_t logicalWidth = 0;
    int64_t logicalHeight = 0;
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    bool hiDPI = false;
    std::shared_ptr<platform::QVDDisplayAPI> virtualDisplayObject;
    double refreshRate = 60;
    std::string arrangement;

  private:
    // Retries positionDisplay for 1.2 s of uptime; `error` gets the last call's code.
    static bool awaitPlacement(const DisplayBackend& backend, uint32_t displayID,
                               int64_t logicalWidth, int64_t logicalHeight, bool hiDPI,
                               const std::string& arrangement, DisplayError* error,
                               double refreshRate);
    static bool matchesPlacement(const DisplayBackend& backend, uint32_t displayID, int32_t x,
                                 int32_t y, int64_t logicalWidth, int64_t logicalHeight, bool hiDPI,
                                 double refreshRate);
    static bool matchesMode(const platform::DisplayMode* mode, int64_t logicalWidth,
                            int64_t logicalHeight, bool hiDPI, double refreshRate);
    // nullopt when the runtime makes no settings object.
    static std::optional<platform::VirtualDisplaySettings> displaySettings(
        platform::VirtualDisplayRuntime& runtime, int64_t logicalWidth, int64_t logicalHeight,
        bool hiDPI, double refreshRate);

    DisplayBackend backend_;
};
