/*
 * Asks the service afresh on each call and stops at the first failed condition.
 */
#include "platform/DisplayServices.h"

namespace platform {

bool isUnmirroredSecondaryDisplay(DisplayServices& services, uint32_t displayID) {
    // Without a main display mainDisplayID() is 0, so id 0 is refused here too.
    if (displayID == services.mainDisplayID())
        return false;
    if (!services.isOnline(displayID) || !services.isActive(displayID))
        return false;
    return !services.isInMirrorSet(displayID) && services.mirrorsDisplay(displayID) == 0;
}

}  // namespace platform
