#pragma once

#include <optional>
#include <string>

#include "platform/linux/sys/SysResult.h"

namespace platform {

// The per-user directory that holds the service sockets: `override` when given, else
// $XDG_RUNTIME_DIR, else /tmp/qvd-<uid> (created 0700). Fails when the directory is not a
// real directory owned by this user, or is open to group or others.
[[nodiscard]] SysResult<std::string> bootstrapDirectory(const std::optional<std::string>& override);

}  // namespace platform
