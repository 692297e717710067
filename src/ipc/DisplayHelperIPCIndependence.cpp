/*
 * Answers true only for a display that the platform check accepts as unmirrored and secondary and
 * whose mode has exactly the four sizes wanted; a display without a readable mode gives false.
 */
#include "ipc/DisplayHelperIPC.h"
#include "platform/DisplayServices.h"

namespace DisplayHelperIPC {

bool isIndependentDisplay(platform::DisplayServices& services, uint32_t displayID,
                          int64_t logicalWidth, int64_t logicalHeight, int64_t pixelWidth,
                          int64_t pixelHeight) {
    if (displayID == 0 || !platform::isUnmirroredSecondaryDisplay(services, displayID))
        return false;
    // Released when it goes out of scope, whichever way this returns.
    const platform::DisplayModeRef mode = services.copyDisplayMode(displayID);
    if (!mode)
        return false;
    // A negative wanted size matches nothing; cast alone, -1 would become 18446744073709551615 and
    // be compared as a real size.
    auto equals = [](uint64_t actual, int64_t wanted) {
        return wanted >= 0 && actual == static_cast<uint64_t>(wanted);
    };
    return equals(mode->width(), logicalWidth) && equals(mode->height(), logicalHeight) &&
           equals(mode->pixelWidth(), pixelWidth) && equals(mode->pixelHeight(), pixelHeight);
}

}  // namespace DisplayHelperIPC
