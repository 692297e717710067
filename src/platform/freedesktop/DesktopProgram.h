#pragma once

// The desktop's own small programs (a dialog, a bar) that the application starts and
// watches: whether one can be shown here, and starting one.

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::DesktopProgram {

// `program` on the PATH, and one of the two display variables set to something.
bool available(const char* program, const char* displayVariable, const char* otherVariable);

// Starts `program` (looked up on the PATH) with `arguments` after its name: standard input
// from the null device, standard output and error on `outFd` and `errFd` (-1: the null
// device), and no signal blocked. The child's pid, or -1 when it could not be started.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            int outFd = -1, int errFd = -1);

}  // namespace platform::DesktopProgram
