#pragma once

#include "CommandGroup.h"

namespace qvdctl {

// "qvdctl geometry ...": what the helper's own geometry code computes for given inputs.
extern const CommandGroup geometryCommands;

}  // namespace qvdctl
