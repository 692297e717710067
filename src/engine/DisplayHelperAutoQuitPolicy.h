#pragma once

namespace DisplayHelperAutoQuitPolicy {

// Quit together with the host only when the user wants it, a host has attached at least
// once, the display is not one the user switched on by hand, and no other host instance runs.
bool shouldTerminateOnHostExit(bool quitWithHostEnabled, bool linkedToHost, bool isManualMode,
                               bool hasOtherLiveHostInstance);

}  // namespace DisplayHelperAutoQuitPolicy
