/*
 * Decides from four flags, keeping no state, whether the helper quits with its host; one veto is
 * enough.
 */
#include "engine/DisplayHelperAutoQuitPolicy.h"

namespace DisplayHelperAutoQuitPolicy {

bool shouldTerminateOnHostExit(bool quitWithHostEnabled, bool linkedToHost, bool isManualMode,
                               bool hasOtherLiveHostInstance) {
    return quitWithHostEnabled && linkedToHost && !isManualMode && !hasOtherLiveHostInstance;
}

}  // namespace DisplayHelperAutoQuitPolicy
