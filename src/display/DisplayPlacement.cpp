/*
 * Places a virtual display beside the main display and gives it the wanted mode. One attempt,
 * positionDisplay, works out the target origin, returns early if the display already stands there,
 * takes it out of a mirror set, picks a mode, and commits mode and origin in one transaction.
 * Success is judged by reading the display's state back through matchesPlacement, not by the
 * transaction's status alone. awaitPlacement repeats whole attempts until a time budget runs out,
 * so each attempt starts from the display state of that moment.
 */
#include "display/DisplayPlacement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "display/QVDVirtualDisplayHandle.h"
#include "platform/DisplayServices.h"
#include "platform/Waiter.h"

namespace DisplayPlacement {

namespace {

// Saturating conversion: a coordinate outside int32 cannot be placed anyway, and the cast
// itself must not be undefined.
int32_t toInt32(double v) {
    // NaN has to be caught first: std::clamp would hand it through, because its comparisons are
    // all false, and casting it is undefined.
    if (std::isnan(v))
        return 0;
    // Both int32 limits are exact in a double, so a clamped value always fits the cast.
    constexpr double lo = std::numeric_limits<int32_t>::min();
    constexpr double hi = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(std::clamp(v, lo, hi));
}

}  // namespace

// For a main display of 1440x900 at (0, 0) and a wanted size of 1280x800 the centred values are 80
// and 50. That gives (1440, 50) for right, (-1280, 50) for left, (80, 900) for bottom and (80,
// -800) for top, since y grows downwards.
Origin targetOrigin(const platform::DisplayRect& mb, int64_t w, int64_t h,
                    std::string_view arrangement) {
    const double dw = static_cast<double>(w);
    const double dh = static_cast<double>(h);
    // The centred coordinate goes negative when the new display is larger than the main one: 1920
    // beside 1440 gives -240.
    const int32_t centreX = toInt32(std::round((mb.width - dw) * 0.5 + mb.minX()));
    const int32_t centreY = toInt32(std::round((mb.height - dh) * 0.5 + mb.minY()));
    if (arrangement == "bottom")
        return {centreX, toInt32(std::trunc(mb.maxY()))};
    if (arrangement == "left")
        return {toInt32(std::trunc(mb.minX() - dw)), centreY};
    if (arrangement == "top")
        return {centreX, toInt32(std::trunc(mb.minY() - dh))};
    return {toInt32(std::trunc(mb.maxX())), centreY};
}

bool matchesMode(const platform::DisplayMode* mode, int64_t w, int64_t h, bool hiDPI,
                 double refreshRate) {
    // A negative size must be refused before the unsigned casts below, which would turn it into a
    // huge number.
    if (!mode || w < 0 || h < 0)
        return false;
    const uint64_t uw = static_cast<uint64_t>(w);
    const uint64_t uh = static_cast<uint64_t>(h);
    // Logical size alone cannot tell a HiDPI mode from a plain one. A HiDPI request for 1280x800
    // needs 2560x1600 pixels, so the plain 1280x800 mode fails on its pixel size.
    const uint64_t scale = hiDPI ? 2 : 1;
    if (mode->width() != uw || mode->height() != uh)
        return false;
    if (mode->pixelWidth() != uw * scale || mode->pixelHeight() != uh * scale)
        return false;
    const double rate = mode->refreshRate();
    // A 59.94 Hz mode passes for a 60 Hz request. The 30 Hz exception works one way only: a 30 Hz
    // mode does not satisfy a 60 Hz request.
    return rate <= 0 || std::fabs(rate - refreshRate) < 1.5 ||
           (refreshRate == 30 && std::fabs(rate - 60) < 1.5);
}

}  // namespace DisplayPlacement

namespace {

// One settle loop sleeps at most 20 times 0.02 s, so 0.4 s in all.
constexpr double kSettleSleep = 0.02;
constexpr int kSettleTests = 20;
// The budget bounds when a new attempt may start, not how long the last one runs. An attempt can
// itself sleep up to 0.8 s, 0.4 s leaving a mirror set and 0.4 s settling.
constexpr double kPlacementBudget = 1.2;
constexpr double kPlacementRetry = 0.04;

void setModeError(DisplayError* error, bool hiDPI) {
    if (error)
        *error = hiDPI ? "retina_mode_unavailable" : "display_mode_unavailable";
}

// Takes the display out of its mirror set in a transaction of its own and returns true only once
// the system reports it as unmirrored.
bool leaveMirrorSet(platform::DisplayServices& services, platform::Waiter& waiter,
                    uint32_t displayID) {
    std::unique_ptr<platform::DisplayConfiguration> config;
    if (services.beginConfiguration(&config) != platform::DisplayStatus::success || !config) {
        return false;
    }
    // Mirroring display 0, the null display, means mirroring nothing. A step that fails before
    // complete has to cancel the open transaction.
    if (config->configureMirrorOfDisplay(displayID, 0) != platform::DisplayStatus::success) {
        config->cancel();
        return false;
    }
    if (config->complete(platform::ConfigureOption::forSession) !=
        platform::DisplayStatus::success) {
        return false;
    }
    // The change may show up some time after the transaction completes, so the state is polled
    // instead of assumed.
    for (int i = 0; i < kSettleTests; ++i) {
        if (!services.isInMirrorSet(displayID))
            return true;
        waiter.sleep(kSettleSleep);
    }
    return false;
}

// One transaction: the chosen mode, if any, and the origin.
bool applyPlacement(platform::DisplayServices& services, uint32_t displayID,
                    const platform::DisplayModeRef& mode, DisplayPlacement::Origin origin) {
    std::unique_ptr<platform::DisplayConfiguration> config;
    if (services.beginConfiguration(&config) != platform::DisplayStatus::success || !config) {
        return false;
    }
    // A null mode means the current one already fits, and the transaction then only moves the
    // display.
    if (mode &&
        config->configureWithDisplayMode(displayID, mode) != platform::DisplayStatus::success) {
        config->cancel();
        return false;
    }
    if (config->configureOrigin(displayID, origin.x, origin.y) !=
        platform::DisplayStatus::success) {
        config->cancel();
        return false;
    }
    return config->complete(platform::ConfigureOption::forSession) ==
           platform::DisplayStatus::success;
}

}  // namespace

bool QVDVirtualDisplayHandle::matchesMode(const platform::DisplayMode* mode, int64_t logicalWidth,
                                          int64_t logicalHeight, bool hiDPI, double refreshRate) {
    return DisplayPlacement::matchesMode(mode, logicalWidth, logicalHeight, hiDPI, refreshRate);
}

// Needs a non-null backend.services, which positionDisplay checks before calling. The display must
// be an unmirrored secondary one, run the wanted mode, and stand within one point of the origin on
// each axis.
bool QVDVirtualDisplayHandle::matchesPlacement(const DisplayBackend& backend, uint32_t displayID,
                                               int32_t x, int32_t y, int64_t logicalWidth,
                                               int64_t logicalHeight, bool hiDPI,
                                               double refreshRate) {
    platform::DisplayServices& services = *backend.services;
    if (!platform::isUnmirroredSecondaryDisplay(services, displayID))
        return false;
    const platform::DisplayModeRef mode = services.copyDisplayMode(displayID);
    if (!matchesMode(mode.get(), logicalWidth, logicalHeight, hiDPI, refreshRate))
        return false;
    const platform::DisplayRect bounds = services.displayBounds(displayID);
    return std::fabs(bounds.minX() - x) <= 1 && std::fabs(bounds.minY() - y) <= 1;
}

// Makes one placement attempt. A false result carries an error code only when no wanted mode could
// be found or set; in other cases `error` stays nullopt and the caller supplies its own code.
bool QVDVirtualDisplayHandle::positionDisplay(const DisplayBackend& backend, uint32_t displayID,
                                              int64_t logicalWidth, int64_t logicalHeight,
                                              bool hiDPI, double refreshRate,
                                              const std::string& arrangement, DisplayError* error) {
    if (error)
        *error = std::nullopt;
    if (displayID == 0 || !backend.services || !backend.waiter)
        return false;
    platform::DisplayServices& services = *backend.services;
    platform::Waiter& waiter = *backend.waiter;

    const uint32_t mainID = services.mainDisplayID();
    // The target is defined relative to the main display, so there is nothing to place against
    // when there is none or when this display is the main one.
    if (mainID == 0 || mainID == displayID)
        return false;

    // Worked out afresh on each attempt, so a retry follows a main display that has moved or
    // changed size in between.
    const DisplayPlacement::Origin origin = DisplayPlacement::targetOrigin(
        services.displayBounds(mainID), logicalWidth, logicalHeight, arrangement);
    // Skips the transaction when nothing would change.
    if (matchesPlacement(backend, displayID, origin.x, origin.y, logicalWidth, logicalHeight, hiDPI,
                         refreshRate)) {
        return true;
    }

    // This must come before the placement, because matchesPlacement rejects a mirrored display and
    // the settle loop below could never succeed.
    if (services.isInMirrorSet(displayID) && !leaveMirrorSet(services, waiter, displayID)) {
        return false;
    }

    // Stays null when the current mode already matches, which tells applyPlacement to leave the
    // mode alone.
    platform::DisplayModeRef chosen;
    {
        const platform::DisplayModeRef current = services.copyDisplayMode(displayID);
        if (!matchesMode(current.get(), logicalWidth, logicalHeight, hiDPI, refreshRate)) {
            const auto modes = services.copyAllDisplayModes(displayID, true);
            if (!modes) {
                setModeError(error, hiDPI);
                return false;
            }
            platform::DisplayModeRef firstMatching;
            // The first matching mode that is usable for the desktop wins. Without one, the first
            // match of any kind is taken.
            for (const platform::DisplayModeRef& mode : *modes) {
                if (!matchesMode(mode.get(), logicalWidth, logicalHeight, hiDPI, refreshRate)) {
                    continue;
                }
                if (mode->isUsableForDesktopGUI()) {
                    chosen = mode;
                    break;
                }
                if (!firstMatching)
                    firstMatching = mode;
            }
            if (!chosen)
                chosen = firstMatching;
            if (!chosen) {
                setModeError(error, hiDPI);
                return false;
            }
        }
    }

    if (applyPlacement(services, displayID, chosen, origin)) {
        for (int i = 0; i < kSettleTests; ++i) {
            if (matchesPlacement(backend, displayID, origin.x, origin.y, logicalWidth,
                                 logicalHeight, hiDPI, refreshRate)) {
                return true;
            }
            waiter.sleep(kSettleSleep);
        }
    }

    // Reports a mode error only if the mode is what is still wrong. With the right mode but a
    // wrong position, the attempt fails without a code.
    const platform::DisplayModeRef current = services.copyDisplayMode(displayID);
    if (!matchesMode(current.get(), logicalWidth, logicalHeight, hiDPI, refreshRate)) {
        setModeError(error, hiDPI);
    }
    return false;
}

bool QVDVirtualDisplayHandle::awaitPlacement(const DisplayBackend& backend, uint32_t displayID,
                                             int64_t logicalWidth, int64_t logicalHeight,
                                             bool hiDPI, const std::string& arrangement,
                                             DisplayError* error, double refreshRate) {
    if (!backend.waiter)
        return false;
    platform::Waiter& waiter = *backend.waiter;
    const double deadline = waiter.uptime() + kPlacementBudget;
    while (true) {
        // Each attempt resets `error`, so a code from an earlier attempt does not outlive a later
        // one.
        if (positionDisplay(backend, displayID, logicalWidth, logicalHeight, hiDPI, refreshRate,
                            arrangement, error)) {
            return true;
        }
        // On the main thread the run loop has to keep turning during the wait; a plain sleep would
        // hold up whatever it has to deliver.
        if (waiter.isMainThread()) {
            waiter.runMainLoopFor(kPlacementRetry);
        } else {
            waiter.sleep(kPlacementRetry);
        }
        // Tested after the attempt, so at least one attempt is made however small the budget is.
        if (!(waiter.uptime() < deadline))
            return false;
    }
}
