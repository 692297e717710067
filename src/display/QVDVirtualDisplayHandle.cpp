/*
 * Builds one virtual display, changes its mode in place and drops it again, working through the
 * runtime, services and waiter of a DisplayBackend. Creation runs in stages: describe, apply
 * modes, get an id, wait until online, then place; the handle's fields are filled only after the
 * last stage. A resize applies new modes to the same display object and, if they do not take, puts
 * the old ones back and checks them. Creation and resizing both rely on displaySettings for the
 * modes and on awaitPlacement for the verdict, so the public fields describe the last placement
 * that succeeded.
 */
#include "display/QVDVirtualDisplayHandle.h"

#include <algorithm>
#include <cmath>

#include "geometry/DisplayGeometryCalculator.h"
#include "platform/DisplayServices.h"
#include "platform/VirtualDisplayRuntime.h"
#include "platform/Waiter.h"

namespace {

constexpr uint32_t kVendorID = 20821;   // 0x5155
constexpr uint32_t kProductID = 17740;  // 0x454C
// A 218 ppi panel: 218 / 25.4 pixels per millimetre.
constexpr double kPixelsPerMillimetre = 8.582677165354331;

// 75 tries with a 0.02 s wait after each give the display about 1.5 s to appear, plus the time the
// list calls take.
constexpr int kOnlineAttempts = 75;
constexpr double kOnlineRetry = 0.02;

void setError(DisplayError* error, std::string_view code) {
    if (error)
        *error = std::string(code);
}

// On the main thread the wait runs the main loop, because a plain sleep there would stall whatever
// that loop has to deliver.
void waitOnce(platform::Waiter& waiter, double seconds) {
    if (waiter.isMainThread()) {
        waiter.runMainLoopFor(seconds);
    } else {
        waiter.sleep(seconds);
    }
}

bool waitUntilOnline(platform::DisplayServices& services, platform::Waiter& waiter,
                     uint32_t displayID) {
    std::vector<uint32_t> online;
    for (int attempt = 0; attempt < kOnlineAttempts; ++attempt) {
        // A failed list call counts like a list without the display: both lead to another try, so
        // a passing error does not end the wait.
        if (services.getOnlineDisplayList(platform::onlineDisplayListCapacity, &online) ==
                platform::DisplayStatus::success &&
            std::find(online.begin(), online.end(), displayID) != online.end()) {
            return true;
        }
        waitOnce(waiter, kOnlineRetry);
    }
    return false;
}

platform::VirtualDisplayDescriptor makeDescriptor(const std::optional<std::string>& name,
                                                  uint32_t serialNum, int64_t pixelWidth,
                                                  int64_t pixelHeight) {
    platform::VirtualDisplayDescriptor d;
    d.vendorID = kVendorID;
    d.productID = kProductID;
    d.serialNum = serialNum;
    d.name = name && !name->empty() ? *name : std::string(DisplayGeometryCalculator::defaultDisplayName);
    // The pixel limits are fixed maxima rather than the first size. The descriptor is made once,
    // and a later resize only applies settings to the same object.
    d.maxPixelsWide = DisplayGeometryCalculator::maxPixelsWide;
    d.maxPixelsHigh = DisplayGeometryCalculator::maxPixelsHigh;
    // The physical size follows the starting pixels, rounded up: 3840 pixels / 8.5827 is 447.4,
    // giving 448 mm.
    d.sizeInMillimeters = {std::ceil(static_cast<double>(pixelWidth) / kPixelsPerMillimetre),
                           std::ceil(static_cast<double>(pixelHeight) / kPixelsPerMillimetre)};
    d.redPrimary = {0.6797, 0.3203};
    d.greenPrimary = {0.2549, 0.6983};
    d.bluePrimary = {0.1494, 0.0557};
    d.whitePoint = {0.3127, 0.3291};
    d.queue = platform::DescriptorQueue::userInteractive;
    return d;
}

}  // namespace

QVDVirtualDisplayHandle::QVDVirtualDisplayHandle(DisplayBackend backend)
    : backend_(std::move(backend)) {}

QVDVirtualDisplayHandle::~QVDVirtualDisplayHandle() {
    invalidate();
}

bool QVDVirtualDisplayHandle::isSupportedOnCurrentSystem(const DisplayBackend& backend) {
    // The pieces are tested before the loop, which dereferences the runtime.
    if (!backend.runtime || !backend.services || !backend.waiter)
        return false;
    for (std::string_view name : platform::virtualDisplayClassNames) {
        if (!backend.runtime->isClassAvailable(name))
            return false;
    }
    return true;
}

std::optional<platform::VirtualDisplaySettings> QVDVirtualDisplayHandle::displaySettings(
    platform::VirtualDisplayRuntime& runtime, int64_t logicalWidth, int64_t logicalHeight,
    bool hiDPI, double refreshRate) {
    // A 30 Hz request also offers 60 Hz, with 30 first. For 1280 x 720 with hiDPI the list is 1280
    // x 720 and 2560 x 1440 at 30, then both at 60.
    const std::vector<double> rates =
        refreshRate == 30 ? std::vector<double>{30, 60} : std::vector<double>{60};
    std::vector<platform::VirtualDisplayMode> modes;
    // Callers pass sizes of 512..1920 x 320..1440, so these fit 32 bits.
    const auto w = static_cast<uint32_t>(logicalWidth);
    const auto h = static_cast<uint32_t>(logicalHeight);
    for (double rate : rates) {
        // A mode the runtime cannot make is left out, so the list can be shorter than planned or
        // even empty.
        if (auto mode = runtime.makeMode(w, h, rate))
            modes.push_back(*mode);
        if (hiDPI) {
            if (auto mode = runtime.makeMode(w * 2, h * 2, rate))
                modes.push_back(*mode);
        }
    }
    return runtime.makeSettings(hiDPI ? 1 : 0, std::move(modes));
}

std::shared_ptr<QVDVirtualDisplayHandle> QVDVirtualDisplayHandle::createWithName(
    const DisplayBackend& backend, const std::optional<std::string>& name, int64_t logicalWidth,
    int64_t logicalHeight, bool hiDPI, double refreshRate, uint32_t serialNum,
    const std::string& arrangement, DisplayError* error) {
    if (error)
        *error = std::nullopt;
    if (!isSupportedOnCurrentSystem(backend)) {
        setError(error, "unsupported_macos_runtime");
        return nullptr;
    }
    // From here on the calculator's size is used, not the caller's; the handle must record what
    // was really asked of the display.
    const auto [width, height] =
        DisplayGeometryCalculator::virtualDisplayLogicalSize(logicalWidth, logicalHeight);
    const int64_t pixelWidth = hiDPI ? width * 2 : width;
    const int64_t pixelHeight = hiDPI ? height * 2 : height;
    // NaN compares false and so counts as below 50.
    const double rate = refreshRate >= 50 ? 60 : 30;

    std::shared_ptr<platform::QVDDisplayAPI> display =
        backend.runtime->makeDisplay(makeDescriptor(name, serialNum, pixelWidth, pixelHeight));
    if (!display) {
        setError(error, "init_virtual_display_failed");
        return nullptr;
    }
    // From here on every early return drops `display`, which removes it from the system.
    const auto settings = displaySettings(*backend.runtime, width, height, hiDPI, rate);
    if (!settings || !display->applySettings(*settings)) {
        setError(error, "apply_settings_failed");
        return nullptr;
    }
    // The id is read after the settings are applied; 0 stands for no display and would be useless
    // in the online and placement waits.
    const uint32_t id = display->displayID();
    if (id == 0) {
        setError(error, "invalid_display_id");
        return nullptr;
    }
    if (!waitUntilOnline(*backend.services, *backend.waiter, id)) {
        setError(error, "display_not_online");
        return nullptr;
    }
    // A separate variable catches the placement code, so that a failure without one still reports
    // independent_display_unavailable.
    DisplayError placementError;
    if (!awaitPlacement(backend, id, width, height, hiDPI, arrangement, &placementError, rate)) {
        setError(error, placementError.value_or("independent_display_unavailable"));
        return nullptr;
    }

    // The handle takes over the display object here, so its destructor now removes the display.
    // The stored rate is the 30 or 60 chosen above, which a later resize needs to recognise an
    // unchanged mode.
    auto handle = std::make_shared<QVDVirtualDisplayHandle>(backend);
    handle->virtualDisplayObject = std::move(display);
    handle->displayID = id;
    handle->logicalWidth = width;
    handle->logicalHeight = height;
    handle->pixelWidth = pixelWidth;
    handle->pixelHeight = pixelHeight;
    handle->hiDPI = hiDPI;
    handle->refreshRate = rate;
    handle->arrangement = arrangement;
    return handle;
}

bool QVDVirtualDisplayHandle::reconfigureWithLogicalWidth(int64_t newWidth, int64_t newHeight,
                                                          bool newHiDPI, double newRate,
                                                          const std::string& newArrangement,
                                                          DisplayError* error) {
    if (error)
        *error = std::nullopt;
    // This failure leaves no code in `error`; the engine treats that as invalid_lease_display and
    // drops the display.
    if (!virtualDisplayObject || displayID == 0 || !backend_.runtime)
        return false;

    using namespace DisplayGeometryCalculator;
    // Nothing is adjusted here, unlike in creation: a width of 1281 or a rate of 50 is refused,
    // and control goes straight to the check of the old placement.
    const bool valid = newWidth >= minLogicalWidth && newWidth <= maxLogicalWidth &&
                       newHeight >= minLogicalHeight && newHeight <= maxLogicalHeight &&
                       newWidth % 2 == 0 && newHeight % 2 == 0 &&
                       (newRate == 60 || newRate == 30);
    // The arrangement is left out on purpose of the comparison: with an unchanged mode the
    // settings are not applied again and the display is only placed anew.
    const bool same = newWidth == logicalWidth && newHeight == logicalHeight && newHiDPI == hiDPI &&
                      newRate == refreshRate;

    if (valid) {
        bool applied = true;
        if (!same) {
            const auto settings =
                displaySettings(*backend_.runtime, newWidth, newHeight, newHiDPI, newRate);
            applied = settings && virtualDisplayObject->applySettings(*settings);
        }
        if (applied && awaitPlacement(backend_, displayID, newWidth, newHeight, newHiDPI,
                                      newArrangement, nullptr, newRate)) {
            // The fields change only after placement succeeded, since the fallback below reads
            // them as the previous state.
            logicalWidth = newWidth;
            logicalHeight = newHeight;
            hiDPI = newHiDPI;
            pixelWidth = newHiDPI ? newWidth * 2 : newWidth;
            pixelHeight = newHiDPI ? newHeight * 2 : newHeight;
            refreshRate = newRate;
            arrangement = newArrangement;
            return true;
        }
        if (!same) {
            // Give the display its previous modes back; whether it takes shows below.
            if (const auto previous = displaySettings(*backend_.runtime, logicalWidth,
                                                      logicalHeight, hiDPI, refreshRate)) {
                virtualDisplayObject->applySettings(*previous);
            }
        }
    }

    // This also runs for a refused request, so resize_kept_previous is reported only when the
    // display is confirmed at its old size, rate and arrangement.
    const bool restored = awaitPlacement(backend_, displayID, logicalWidth, logicalHeight, hiDPI,
                                         arrangement, nullptr, refreshRate);
    setError(error, restored ? "resize_kept_previous" : "invalid_lease_display");
    return false;
}

// May run twice, once from the owner and once from the destructor. Size, rate and arrangement keep
// their last values; a zero displayID marks the handle as dead.
void QVDVirtualDisplayHandle::invalidate() {
    virtualDisplayObject.reset();
    displayID = 0;
}

std::optional<platform::DisplayCapture> QVDVirtualDisplayHandle::capture() const {
    if (!virtualDisplayObject)
        return std::nullopt;
    return virtualDisplayObject->capture();
}
