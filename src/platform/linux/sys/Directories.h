#pragma once

// mkdir -p: the one way this layer creates a folder with its missing parents.

#include <sys/types.h>

#include <string>

#include "platform/linux/sys/SysResult.h"

namespace platform {

// Creates the missing folders of `path` with `mode`; succeeds when `path` is a folder at the
// end (a symbolic link to one counts; callers that care check with lstat).
[[nodiscard]] SysStatus makeDirectories(const std::string& path, mode_t mode);

}  // namespace platform
