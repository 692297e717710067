#pragma once

#include "CommandGroup.h"
#include "IpcInvocation.h"

namespace qvdctl {

// Behaves as a host until SIGINT or SIGTERM: attachHost, ensureDisplay, renewLease at the
// lease protocol's interval, ensureDisplay again when the lease is lost; hostExiting on the
// way out. One JSON event line per step.
int runHost(const IpcInvocation& invocation, CommandIO& io);

}  // namespace qvdctl
