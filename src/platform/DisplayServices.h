#pragma once

// The display-configuration service: display queries, display modes, one configuration
// transaction at a time, and the online display list. Every operation has the meaning of
// the system's own; an implementation wraps the real service or simulates it.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

// Results of the configuration operations.
enum class DisplayStatus {
    success,
    failure,
    illegalArgument,
    invalidConnection,
    invalidContext,
    cannotComplete,
    notImplemented,
    rangeCheck,
    typeCheck,
    invalidOperation,
    noneAvailable
};

// How long a completed configuration lasts.
enum class ConfigureOption : uint32_t { forAppOnly = 0, forSession = 1, permanently = 2 };

// Room the online display list is read with.
inline constexpr uint32_t onlineDisplayListCapacity = 32;

// A display's rectangle in global coordinates (points; y grows downward).
struct DisplayRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    bool operator==(const DisplayRect&) const = default;
};

// One display mode. Copies are handed out as shared references: the underlying platform
// object is released when the last reference goes, on every path.
class DisplayMode {
  public:
    virtual ~DisplayMode() = default;
    virtual uint64_t width() const = 0;   // points
    virtual uint64_t height() const = 0;  // points
    virtual uint64_t pixelWidth() const = 0;
    virtual uint64_t pixelHeight() const = 0;
    // Hz; 0 or below when unknown.
    virtual double refreshRate() const = 0;
    virtual bool isUsableForDesktopGUI() const = 0;
};
using DisplayModeRef = std::shared_ptr<const DisplayMode>;

// One open configuration transaction. Nothing takes effect before complete(); dropping an
// open transaction cancels it.
class DisplayConfiguration {
  public:
    virtual ~DisplayConfiguration() = default;
    // masterDisplay 0 ends the display's mirroring.
    virtual DisplayStatus configureMirrorOfDisplay(uint32_t display, uint32_t masterDisplay) = 0;
    // `mode` must be one of the display's own modes.
    virtual DisplayStatus configureWithDisplayMode(uint32_t display,
                                                   const DisplayModeRef& mode) = 0;
    virtual DisplayStatus configureOrigin(uint32_t display, int32_t x, int32_t y) = 0;
    // Applies every configured change at once; the transaction is closed afterwards.
    virtual DisplayStatus complete(ConfigureOption option) = 0;
    // Discards every configured change; the transaction is closed afterwards.
    virtual DisplayStatus cancel() = 0;
};

class DisplayServices {
  public:
    virtual ~DisplayServices() = default;

    // 0 when there is no main display.
    virtual uint32_t mainDisplayID() = 0;
    // Zero rectangle for an unknown display.
    virtual DisplayRect displayBounds(uint32_t display) = 0;
    virtual bool isOnline(uint32_t display) = 0;
    virtual bool isActive(uint32_t display) = 0;
    // True on either side of a mirror set.
    virtual bool isInMirrorSet(uint32_t display) = 0;
    // The display this one mirrors; 0 when none.
    virtual uint32_t mirrorsDisplay(uint32_t display) = 0;

    // Current mode; nullptr when it cannot be had.
    virtual DisplayModeRef copyDisplayMode(uint32_t display) = 0;
    // Every mode the display offers; with `includeDuplicateLowResolutionModes` the HiDPI
    // variants that share a point size with another mode are listed too. nullopt when the
    // list cannot be had.
    virtual std::optional<std::vector<DisplayModeRef>> copyAllDisplayModes(
        uint32_t display, bool includeDuplicateLowResolutionModes) = 0;

    // Opens a transaction. On success `*config` holds it; it may still be null.
    virtual DisplayStatus beginConfiguration(std::unique_ptr<DisplayConfiguration>* config) = 0;

    // Online displays, at most `maxDisplays` of them.
    virtual DisplayStatus getOnlineDisplayList(uint32_t maxDisplays,
                                               std::vector<uint32_t>* displays) = 0;
};

// The checks placement and the independence test share: not the main display, online and
// active, and neither in a mirror set nor mirroring another display.
bool isUnmirroredSecondaryDisplay(DisplayServices& services, uint32_t displayID);

}  // namespace platform
