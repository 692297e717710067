#pragma once

// The platform's virtual-display component: four classes looked up by name at run time
// (display, descriptor, settings, mode). Modes, settings and descriptors are plain values
// here; an implementation turns them into its own objects when they are used.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DisplayCapture.h"

namespace platform {

inline constexpr std::string_view virtualDisplayClassName = "CGVirtualDisplay";
inline constexpr std::string_view virtualDisplayDescriptorClassName = "CGVirtualDisplayDescriptor";
inline constexpr std::string_view virtualDisplaySettingsClassName = "CGVirtualDisplaySettings";
inline constexpr std::string_view virtualDisplayModeClassName = "CGVirtualDisplayMode";
inline constexpr std::array<std::string_view, 4> virtualDisplayClassNames = {
    virtualDisplayClassName, virtualDisplayDescriptorClassName, virtualDisplaySettingsClassName,
    virtualDisplayModeClassName};

struct VirtualDisplayPoint {
    double x = 0;
    double y = 0;
    bool operator==(const VirtualDisplayPoint&) const = default;
};

struct VirtualDisplaySize {
    double width = 0;
    double height = 0;
    bool operator==(const VirtualDisplaySize&) const = default;
};

// Quality of service of the global concurrent queue the display's events are delivered on.
enum class DescriptorQueue { userInteractive };

// Identity and physical description of a virtual display.
struct VirtualDisplayDescriptor {
    uint32_t vendorID = 0;
    uint32_t productID = 0;
    uint32_t serialNum = 0;
    std::string name;
    uint32_t maxPixelsWide = 0;
    uint32_t maxPixelsHigh = 0;
    VirtualDisplaySize sizeInMillimeters;
    VirtualDisplayPoint redPrimary;
    VirtualDisplayPoint greenPrimary;
    VirtualDisplayPoint bluePrimary;
    VirtualDisplayPoint whitePoint;
    DescriptorQueue queue = DescriptorQueue::userInteractive;
    bool operator==(const VirtualDisplayDescriptor&) const = default;
};

// One mode offered to the system: a pixel size and a rate.
struct VirtualDisplayMode {
    uint32_t width = 0;
    uint32_t height = 0;
    double refreshRate = 0;
    bool operator==(const VirtualDisplayMode&) const = default;
};

struct VirtualDisplaySettings {
    uint32_t hiDPI = 0;
    std::vector<VirtualDisplayMode> modes;
    bool operator==(const VirtualDisplaySettings&) const = default;
};

// The platform's display object. The display exists while the object lives: dropping the
// last reference removes it from the system.
class QVDDisplayAPI {
  public:
    virtual ~QVDDisplayAPI() = default;
    // 0 when the system gave none.
    virtual uint32_t displayID() const = 0;
    virtual bool applySettings(const VirtualDisplaySettings& settings) = 0;
    // Where the display can be captured; nothing on a backend that has no real display.
    virtual std::optional<DisplayCapture> capture() const { return std::nullopt; }
};

class VirtualDisplayRuntime {
  public:
    virtual ~VirtualDisplayRuntime() = default;

    // Run-time lookup of one of the four classes by name.
    virtual bool isClassAvailable(std::string_view className) = 0;
    // nullopt when the platform refuses to make the mode.
    virtual std::optional<VirtualDisplayMode> makeMode(uint32_t width, uint32_t height,
                                                       double refreshRate) = 0;
    virtual std::optional<VirtualDisplaySettings> makeSettings(
        uint32_t hiDPI, std::vector<VirtualDisplayMode> modes) = 0;
    // nullptr when the platform refuses to make a display from the descriptor.
    virtual std::shared_ptr<QVDDisplayAPI> makeDisplay(
        const VirtualDisplayDescriptor& descriptor) = 0;
};

}  // namespace platform
