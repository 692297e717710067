#pragma once

#include <istream>

#include "CommandGroup.h"
#include "IpcInvocation.h"

namespace qvdctl {

// Reads one command per line from `in` until its end and sends each from this process;
// one JSON line per response, flushed at once. `defaults` are the session's own client
// settings, which a line's options override.
int runSession(std::istream& in, CommandIO& io, const ClientSettings& defaults);

}  // namespace qvdctl
